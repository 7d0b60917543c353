// AVX2 builds: the SSE2 organisation with 8-lane registers; the rounding walks 32 values at a time,
// then 8, then one, and the arg-max keeps four 8-lane accumulators over blocks of 32. Reached only
// at SIMD level 2, or by tests on a processor that runs it.
#include <immintrin.h>

#include <limits>

#include "ear/engine/ear_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet::ear {
namespace {

inline __m256i round_lanes(__m256i b) {
  const __m256i abs = _mm256_and_si256(b, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i is_nan = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(0x7F800000));
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000U));
  const __m256i quiet = _mm256_and_si256(_mm256_or_si256(b, _mm256_set1_epi32(0x00400000)), high);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(b, 16), _mm256_set1_epi32(1));
  const __m256i rounded =
      _mm256_and_si256(_mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7FFF)), odd), high);
  return _mm256_blendv_epi8(rounded, quiet, is_nan);
}

inline void round8(const float* src, float* dst) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), round_lanes(b));
}

}  // namespace

void round_to_bf16_avx2(const float* src, float* dst, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    round8(src + i, dst + i);
    round8(src + i + 8, dst + i + 8);
    round8(src + i + 16, dst + i + 16);
    round8(src + i + 24, dst + i + 24);
  }
  for (; i + 8 <= n; i += 8) round8(src + i, dst + i);
  round_to_bf16_scalar(src + i, dst + i, n - i);
}

std::uint32_t argmax_f32_avx2(const float* x, std::uint64_t n) {
  __m256 best[4];
  __m256i index[4];
  for (int a = 0; a < 4; ++a) {
    best[a] = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    index[a] = _mm256_set1_epi32(-1);  // untouched
  }
  const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int a = 0; a < 4; ++a) {
      const __m256 v = _mm256_loadu_ps(x + i + 8 * a);
      const __m256 greater = _mm256_cmp_ps(v, best[a], _CMP_GT_OQ);  // false for NaN
      const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i + 8 * a)), step);
      best[a] = _mm256_blendv_ps(best[a], v, greater);
      index[a] = _mm256_blendv_epi8(index[a], at, _mm256_castps_si256(greater));
    }
  }
  alignas(32) float lane_max[32];
  alignas(32) std::uint32_t lane_index[32];
  for (int a = 0; a < 4; ++a) {
    _mm256_store_ps(lane_max + 8 * a, best[a]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane_index + 8 * a), index[a]);
  }
  return argmax_merge_lanes(lane_max, lane_index, 32, x, i, n);
}

}  // namespace pimlet::ear

#pragma GCC pop_options
