// SSE2 sums of squares and peaks of sample views.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "audio/yamnet/pcm_view.h"

namespace pimlet::yamnet {

double sum_squares_sse2(const float* x, std::uint64_t n) {
  __m128d acc[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
    const __m128d v[4] = {_mm_cvtps_pd(a), _mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(b),
                          _mm_cvtps_pd(_mm_movehl_ps(b, b))};
    for (int k = 0; k < 4; ++k) acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(v[k], v[k]));
  }
  const __m128d t = _mm_add_pd(_mm_add_pd(acc[0], acc[1]), _mm_add_pd(acc[2], acc[3]));
  double s = _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
  for (; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

float peak_abs_sse2(const float* x, std::uint64_t n) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 peak = _mm_setzero_ps();
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) peak = _mm_max_ps(peak, _mm_and_ps(_mm_loadu_ps(x + i), magnitude));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, peak);
  float p = 0;
  for (const float l : lanes) p = l > p ? l : p;
  for (; i < n; ++i) p = std::fabs(x[i]) > p ? std::fabs(x[i]) : p;
  return p;
}

}  // namespace pimlet::yamnet
