// SSE2 builds: integer lanes for the bf16 rounding, four 4-lane (maximum, index) accumulators for
// the arg-max. SSE2 is the x86-64 baseline, so no target pragma is needed.
#include <emmintrin.h>

#include <cstdint>

#include "ear/engine/ear_kernels.h"
#include "ear/engine/ear_kernels_lanes.h"

namespace pimlet::ear {
namespace {

// The lanes policy of the SSE2 builds: four floats or four 32-bit integers per register, using
// only SSE2 instructions.
struct Sse2Lanes {
  using I = __m128i;
  using F = __m128;
  static constexpr std::uint64_t width = 4;

  static I set(int v) { return _mm_set1_epi32(v); }
  static I lane_numbers() { return _mm_setr_epi32(0, 1, 2, 3); }
  static I load(const float* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(float* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static I bit_and(I a, I b) { return _mm_and_si128(a, b); }
  static I bit_or(I a, I b) { return _mm_or_si128(a, b); }
  static I add(I a, I b) { return _mm_add_epi32(a, b); }
  // This is a signed compare, which is enough because round_lanes compares only values whose sign
  // bit it has cleared.
  static I greater(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  static I shift_right(I a, int bits) { return _mm_srli_epi32(a, bits); }
  // SSE2 has no blend instruction, so select computes (mask & a) | (~mask & b). This is exact
  // because every mask here is all-ones or all-zeros per lane.
  static I select(I mask, I a, I b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }

  static F set_floats(float v) { return _mm_set1_ps(v); }
  static F load_floats(const float* p) { return _mm_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm_storeu_ps(p, v); }
  // The compare is false when either side is NaN, so NaN never wins the arg-max, matching the
  // scalar build.
  static F greater_floats(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F select_floats(F mask, F a, F b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
  static I float_mask(F mask) { return _mm_castps_si128(mask); }
};

}  // namespace

// These give each build a plain external name that the dispatcher can call. The template bodies
// stay local to this file.
void round_to_bf16_sse2(const float* src, float* dst, std::uint64_t n) { round_to_bf16_lanes<Sse2Lanes>(src, dst, n); }
std::uint32_t argmax_f32_sse2(const float* x, std::uint64_t n) { return argmax_f32_lanes<Sse2Lanes>(x, n); }

}  // namespace pimlet::ear
