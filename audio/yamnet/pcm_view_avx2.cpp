// AVX2 sums of squares and peaks of sample views; reached only through the SIMD level.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "audio/yamnet/pcm_view.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet::yamnet {

double sum_squares_avx2(const float* x, std::uint64_t n) {
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 4; ++k) {
      const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4 * k));
      acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(v, v));
    }
  }
  const __m256d t = _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]));
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
  double s = _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
  for (; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

float peak_abs_avx2(const float* x, std::uint64_t n) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 peak = _mm256_setzero_ps();
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) peak = _mm256_max_ps(peak, _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, peak);
  float p = 0;
  for (const float l : lanes) p = l > p ? l : p;
  for (; i < n; ++i) {
    const float a = x[i] < 0 ? -x[i] : x[i];
    p = a > p ? a : p;
  }
  return p;
}

}  // namespace pimlet::yamnet

#pragma GCC pop_options
