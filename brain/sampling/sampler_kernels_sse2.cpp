// SSE2 build of the sampler kernels. SSE2 is part of the x86-64 baseline, so no target option.
#include <emmintrin.h>

#include <cstdint>

#include "brain/sampling/sampler_kernels.h"
#include "brain/sampling/sampler_kernels_lanes.h"

namespace pimlet {
namespace {

struct Sse2Lanes {
  using F = __m128;
  using I = __m128i;
  static constexpr std::size_t width = 4;
  // One block at a time: two would hold four exponentials in flight, more than 16 registers take.
  static constexpr std::size_t blocks_a_step = 1;

  static F zero() { return _mm_setzero_ps(); }
  static F set(float v) { return _mm_set1_ps(v); }
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }  // b where a is NaN
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
  static F greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F bit_or(F a, F b) { return _mm_or_ps(a, b); }
  static bool any(F mask) { return _mm_movemask_ps(mask) != 0; }
  static I bits_minus(F v, std::int32_t c) { return _mm_sub_epi32(_mm_castps_si128(v), _mm_set1_epi32(c)); }
  static F power_of_two(I biased) {
    const I positive = _mm_cmpgt_epi32(biased, _mm_setzero_si128());
    return _mm_castsi128_ps(_mm_and_si128(_mm_slli_epi32(biased, 23), positive));
  }
  // Positions 0..3 of each group of eight in parts[0], 4..7 in parts[1].
  static __m128 pair_halves(const F* parts) { return _mm_add_ps(parts[0], parts[1]); }
};

}  // namespace

const SamplerKernels sse2_sampler_kernels = sampler_kernels_of<Sse2Lanes>();

}  // namespace pimlet
