// SSE2 builds: integer lanes for the bf16 rounding, four 4-lane (maximum, index) accumulators for
// the arg-max. SSE2 is the x86-64 baseline, so no target pragma is needed.
#include <emmintrin.h>

#include <cstring>
#include <limits>

#include "ear/engine/ear_kernels.h"

namespace pimlet::ear {
namespace {

inline __m128i round_lanes(__m128i b) {
  const __m128i abs = _mm_and_si128(b, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i is_nan = _mm_cmpgt_epi32(abs, _mm_set1_epi32(0x7F800000));
  const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000U));
  const __m128i quiet = _mm_and_si128(_mm_or_si128(b, _mm_set1_epi32(0x00400000)), high);
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(b, 16), _mm_set1_epi32(1));
  const __m128i rounded = _mm_and_si128(_mm_add_epi32(_mm_add_epi32(b, _mm_set1_epi32(0x7FFF)), odd), high);
  return _mm_or_si128(_mm_and_si128(is_nan, quiet), _mm_andnot_si128(is_nan, rounded));
}

}  // namespace

void round_to_bf16_sse2(const float* src, float* dst, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), round_lanes(b));
  }
  round_to_bf16_scalar(src + i, dst + i, n - i);
}

std::uint32_t argmax_f32_sse2(const float* x, std::uint64_t n) {
  __m128 best[4];
  __m128i index[4];
  for (int a = 0; a < 4; ++a) {
    best[a] = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    index[a] = _mm_set1_epi32(-1);  // untouched
  }
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int a = 0; a < 4; ++a) {
      const __m128 v = _mm_loadu_ps(x + i + 4 * a);
      const __m128 greater = _mm_cmpgt_ps(v, best[a]);  // false for NaN
      const __m128i at = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i + 4 * a)), _mm_setr_epi32(0, 1, 2, 3));
      best[a] = _mm_or_ps(_mm_and_ps(greater, v), _mm_andnot_ps(greater, best[a]));
      const __m128i g = _mm_castps_si128(greater);
      index[a] = _mm_or_si128(_mm_and_si128(g, at), _mm_andnot_si128(g, index[a]));
    }
  }
  alignas(16) float lane_max[16];
  alignas(16) std::uint32_t lane_index[16];
  for (int a = 0; a < 4; ++a) {
    _mm_store_ps(lane_max + 4 * a, best[a]);
    _mm_store_si128(reinterpret_cast<__m128i*>(lane_index + 4 * a), index[a]);
  }
  return argmax_merge_lanes(lane_max, lane_index, 16, x, i, n);
}

}  // namespace pimlet::ear
