// AVX2 builds: the SSE2 organisation with 8-lane registers. Reached only at SIMD level 2, or by
// tests on a processor that runs it.
#include <immintrin.h>

#include <cstdint>

#include "ear/engine/ear_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "ear/engine/ear_kernels_lanes.h"

namespace pimlet::ear {
namespace {

// The lanes policy that round_to_bf16_lanes and argmax_f32_lanes call: eight floats or eight
// 32-bit integers per register.
struct Avx2Lanes {
  using I = __m256i;
  using F = __m256;
  static constexpr std::uint64_t width = 8;

  static I set(int v) { return _mm256_set1_epi32(v); }
  static I lane_numbers() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static I load(const float* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(float* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static I bit_and(I a, I b) { return _mm256_and_si256(a, b); }
  static I bit_or(I a, I b) { return _mm256_or_si256(a, b); }
  static I add(I a, I b) { return _mm256_add_epi32(a, b); }
  // This is a signed compare. That is enough because round_lanes compares only values whose sign
  // bit it has cleared.
  static I greater(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  static I shift_right(I a, int bits) { return _mm256_srli_epi32(a, bits); }
  // blendv takes each byte from a where the mask byte's top bit is set. Every mask passed here is
  // all-ones or all-zeros per 32-bit lane, so each lane is picked whole.
  static I select(I mask, I a, I b) { return _mm256_blendv_epi8(b, a, mask); }

  static F set_floats(float v) { return _mm256_set1_ps(v); }
  static F load_floats(const float* p) { return _mm256_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm256_storeu_ps(p, v); }
  // An ordered, quiet greater-than: a NaN on either side gives false, so a NaN never replaces a
  // running maximum.
  static F greater_floats(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static F select_floats(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
  static I float_mask(F mask) { return _mm256_castps_si256(mask); }
};

}  // namespace

void round_to_bf16_avx2(const float* src, float* dst, std::uint64_t n) { round_to_bf16_lanes<Avx2Lanes>(src, dst, n); }
std::uint32_t argmax_f32_avx2(const float* x, std::uint64_t n) { return argmax_f32_lanes<Avx2Lanes>(x, n); }

}  // namespace pimlet::ear

#pragma GCC pop_options
