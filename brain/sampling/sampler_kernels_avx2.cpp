// AVX2 build of the sampler kernels. Everything below the pragma is compiled for AVX2 and reached
// only through the table at SIMD level 2. No fused multiply-add: the results must equal the scalar
// build bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "brain/sampling/sampler_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "brain/sampling/sampler_kernels_lanes.h"

namespace pimlet {
namespace {

struct Avx2Lanes {
  using F = __m256;
  using I = __m256i;
  static constexpr std::size_t width = 8;
  static constexpr std::size_t blocks_a_step = 2;

  static F zero() { return _mm256_setzero_ps(); }
  static F set(float v) { return _mm256_set1_ps(v); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }  // b where a is NaN
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static F greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static F bit_or(F a, F b) { return _mm256_or_ps(a, b); }
  static bool any(F mask) { return _mm256_movemask_ps(mask) != 0; }
  static I bits_minus(F v, std::int32_t c) { return _mm256_sub_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(c)); }
  static F power_of_two(I biased) {
    const I positive = _mm256_cmpgt_epi32(biased, _mm256_setzero_si256());
    return _mm256_castsi256_ps(_mm256_and_si256(_mm256_slli_epi32(biased, 23), positive));
  }
  // Positions 0..3 of each group of eight in the low half, 4..7 in the high half.
  static __m128 pair_halves(const F* parts) {
    return _mm_add_ps(_mm256_castps256_ps128(parts[0]), _mm256_extractf128_ps(parts[0], 1));
  }
};

}  // namespace

const SamplerKernels avx2_sampler_kernels = sampler_kernels_of<Avx2Lanes>();

}  // namespace pimlet

#pragma GCC pop_options
