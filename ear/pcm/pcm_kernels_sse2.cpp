// SSE2 builds of the PCM kernels: 4 floats or 2 doubles per register. SSE2 is the x86-64 baseline,
// so this file needs no target options.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "audio/float_lanes_sse2.h"
#include "ear/pcm/pcm_kernels.h"
#include "ear/pcm/pcm_kernels_lanes.h"

namespace pimlet::audio {
namespace {

// The shared float lanes, and what the PCM kernels need besides.
struct PcmSse2Lanes : ::pimlet::Sse2Lanes {
  using I = __m128i;

  // Unaligned, since the kernels load at arbitrary sample offsets.
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  static F abs(F v) { return abs_ps(v); }

  static D and_d(D a, D b) { return _mm_and_pd(a, b); }
  // This is an ordered compare, false on NaN. It masks off unstarted lags, whose lane indices and
  // first_active are small whole numbers.
  static D greater_equal_d(D a, D b) { return _mm_cmpge_pd(a, b); }
  // Adds lane 0 and then lane 1. The store is aligned, hence alignas(16).
  static double sum_d(D v) {
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, v);
    return lanes[0] + lanes[1];
  }

  static I set_i(int v) { return _mm_set1_epi32(v); }
  // Gives each lane's first sample index. The peak kernel adds 4 after each load, so lane 2 sees
  // samples 2, 6, 10 and so on.
  static I lane_numbers() { return _mm_setr_epi32(0, 1, 2, 3); }
  // Aligned store: p must be 16-byte aligned, which the kernels' alignas(32) arrays satisfy.
  static void store_i(std::uint32_t* p, I v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static I add_i(I a, I b) { return _mm_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm_sub_epi32(a, b); }
  static I and_i(I a, I b) { return _mm_and_si128(a, b); }
  static I greater_i(I a, I b) { return _mm_cmpgt_epi32(a, b); }
  // SSE2 has no blend, so and, andnot and or take a where the mask is set and b elsewhere. This
  // relies on compare masks filling whole lanes.
  static I select_i(I mask, I a, I b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
  static I float_bits(F v) { return _mm_castps_si128(v); }
  // A true compare lane is -1 as an integer, so subtracting it adds one to that lane's count.
  static I mask_bits(F v) { return _mm_castps_si128(v); }
  static F to_float(I v) { return _mm_cvtepi32_ps(v); }
  // Each 16-bit value into the top half of a 32-bit lane, then an arithmetic shift sign-extends it.
  static void widen16(const std::int16_t* in, I& lo, I& hi) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // For example, -2 (0xFFFE) becomes the lane 0xFFFEFFFE, and the shift by 16 leaves 0xFFFFFFFE,
    // which is -2.
    lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
  }

  // Four samples of four rows, transposed: column c holds sample c of the four rows.
  static void columns(const float* r0, const float* r1, const float* r2, const float* r3, __m128 column[4]) {
    // Loads four samples of each row. After the transpose, c1 holds r0[1], r1[1], r2[1] and r3[1].
    __m128 c0 = _mm_loadu_ps(r0), c1 = _mm_loadu_ps(r1), c2 = _mm_loadu_ps(r2), c3 = _mm_loadu_ps(r3);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    column[0] = c0;
    column[1] = c1;
    column[2] = c2;
    column[3] = c3;
  }

  // Frames 0-1 in e01, 2-3 in e23.
  struct FrameEnergy {
    __m128d e01 = _mm_setzero_pd(), e23 = _mm_setzero_pd();
  };
  static void add_squares(FrameEnergy& e, __m128 c) {
    // low and high give c's lanes 0-1 and 2-3 as doubles, so frames 0-1 go to e01 and frames 2-3
    // to e23. Each square of a float is exact in double.
    e.e01 = _mm_add_pd(e.e01, square<PcmSse2Lanes>(low(c)));
    e.e23 = _mm_add_pd(e.e23, square<PcmSse2Lanes>(high(c)));
  }
  static void store_energy(double* out, const FrameEnergy& e) {
    _mm_storeu_pd(out, e.e01);
    _mm_storeu_pd(out + 2, e.e23);
  }

  // Two groups of four blocks a step, then pairs of blocks.
  static constexpr std::size_t group_runs = 2;
  struct BlockSums {
    // lo sums blocks 0 and 1 of a group, and hi sums blocks 2 and 3.
    __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
  };
  static void add_block_sums(BlockSums& s, __m128 a) {
    s.lo = _mm_add_pd(s.lo, low(a));
    s.hi = _mm_add_pd(s.hi, high(a));
  }
  static void store_block_sums(double* out, const BlockSums& s) {
    _mm_storeu_pd(out, s.lo);
    _mm_storeu_pd(out + 2, s.hi);
  }
  static void store_means(float* out, const BlockSums& s, double block) {
    const __m128d scale = _mm_set1_pd(block);
    // cvtpd_ps fills only the low two floats, and storel_pi writes just those two. Each store
    // therefore covers two means and writes nothing past out + 3.
    _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(_mm_div_pd(s.lo, scale)));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2), _mm_cvtpd_ps(_mm_div_pd(s.hi, scale)));
  }
  // Handles pairs of blocks after the groups, and a last odd block is left undone. With 11 blocks,
  // a run of 8 brings b to 8, no group of 4 fits, one pair brings b to 10, and 10 is returned.
  static std::int64_t more_blocks(const float* samples, std::size_t blocks, std::size_t b, float* out) {
    const __m128d scale = _mm_set1_pd(static_cast<double>(kBlock));
    for (; b + 2 <= blocks; b += 2) {
      const float* x0 = samples + b * kBlock;
      const float* x1 = x0 + kBlock;
      __m128d acc = _mm_setzero_pd();
      for (std::size_t j = 0; j < kBlock; j += 4) {
        const __m128 a0 = abs_ps(_mm_loadu_ps(x0 + j)), a1 = abs_ps(_mm_loadu_ps(x1 + j));
        const __m128 lo = _mm_unpacklo_ps(a0, a1);  // j of both blocks, then j + 1
        const __m128 hi = _mm_unpackhi_ps(a0, a1);
        // acc lane 0 sums block x0 and lane 1 sums block x1, adding samples j to j + 3 in sample
        // order.
        acc = _mm_add_pd(acc, low(lo));
        acc = _mm_add_pd(acc, high(lo));
        acc = _mm_add_pd(acc, low(hi));
        acc = _mm_add_pd(acc, high(hi));
      }
      alignas(16) double sums[2];
      _mm_store_pd(sums, acc);
      // When a non-finite sum returns -1, the means of earlier pairs and groups are already
      // written.
      if (!std::isfinite(sums[0]) || !std::isfinite(sums[1])) return -1;
      // Writes two means, at out + b and out + b + 1.
      _mm_storel_pi(reinterpret_cast<__m64*>(out + b), _mm_cvtpd_ps(_mm_div_pd(acc, scale)));
    }
    return static_cast<std::int64_t>(b);
  }

  // Phases 0-1 in s01, 2-3 in s23.
  struct PhaseSums {
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  };
  static void add_phases(PhaseSums& s, const float* p) {
    // p[0..3] are the four phases' samples at one index, widened to double in two halves.
    const __m128 v = _mm_loadu_ps(p);
    s.s01 = _mm_add_pd(s.s01, low(v));
    s.s23 = _mm_add_pd(s.s23, high(v));
  }
  static void store_phases(double* out, const PhaseSums& s) {
    _mm_storeu_pd(out, s.s01);
    _mm_storeu_pd(out + 2, s.s23);
  }
};

}  // namespace

// Each entry runs the header's lane body with this policy, using SSE2.
bool pcm_frame_energy_sse2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out) {
  return pcm_frame_energy_lanes<PcmSse2Lanes>(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
}
double pcm_frame_periodicity_sse2(const float* frame, std::size_t n, double frame_energy) {
  return pcm_frame_periodicity_lanes<PcmSse2Lanes>(frame, n, frame_energy);
}
std::int64_t pcm_block_mean_abs_sse2(const float* samples, std::size_t blocks, float* out) {
  return pcm_block_mean_abs_lanes<PcmSse2Lanes>(samples, blocks, out);
}
void envelope_autocorrelation_sse2(const float* envelope, std::size_t n, double* out) {
  envelope_autocorrelation_lanes<PcmSse2Lanes>(envelope, n, out);
}
void envelope_comb_sums_sse2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out) {
  envelope_comb_sums_lanes<PcmSse2Lanes>(envelope, n, period, first_phase, count, out);
}
PcmPeakEnergy pcm_peak_energy_sse2(const float* samples, std::size_t n) {
  return pcm_peak_energy_lanes<PcmSse2Lanes>(samples, n);
}
std::uint64_t pcm_count_at_or_above_sse2(const float* samples, std::size_t n, float level) {
  return pcm_count_at_or_above_lanes<PcmSse2Lanes>(samples, n, level);
}
void pcm16_to_float_sse2(const std::int16_t* in, float* out, std::size_t n) {
  pcm16_to_float_lanes<PcmSse2Lanes>(in, out, n);
}

}  // namespace pimlet::audio
