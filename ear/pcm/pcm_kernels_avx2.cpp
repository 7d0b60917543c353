// AVX2 builds of the PCM kernels: the SSE2 organisation with twice the lanes (4 doubles, 8 floats or
// 8 indices per register). Everything below the pragma is compiled for AVX2 without FMA and is reached
// only through the dispatching entries at level 2, or by tests on a processor that runs it.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "ear/pcm/pcm_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/float_lanes_avx2.h"
#include "ear/pcm/pcm_kernels_lanes.h"

namespace pimlet::audio {
namespace {

// The shared float lanes, and what the PCM kernels need besides.
struct PcmAvx2Lanes : ::pimlet::Avx2Lanes {
  using I = __m256i;

  // Unaligned, since the kernels load at arbitrary offsets such as head + (k - l0 + 1).
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  // Clears only the sign bit of each float: -0.5 becomes 0.5, and the other bits are unchanged.
  static F abs(F v) { return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }

  static D and_d(D a, D b) { return _mm256_and_pd(a, b); }
  // This is an ordered compare, so it gives false if either side is NaN. It masks off lags that
  // have not started: with 32 lags per group, at k = l0 only lane 31 (lag l0) has lane_index >=
  // full - k = 31.
  static D greater_equal_d(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  // Adds lanes 0 and 2, then lanes 1 and 3, then the two sums, always in this fixed order.
  static double sum_d(D v) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, v);
    return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  }

  static I set_i(int v) { return _mm256_set1_epi32(v); }
  // Gives each lane's first sample index. The peak kernel adds 8 after each load, so lane 3 sees
  // samples 3, 11, 19 and so on.
  static I lane_numbers() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  // Aligned store: p must be 32-byte aligned, as the kernels' alignas(32) arrays are.
  static void store_i(std::uint32_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  static I greater_i(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
  // blendv takes its second operand wherever a byte's top bit is set, so a and b are passed
  // swapped. The compare masks fill whole 32-bit lanes, so whole lanes are chosen.
  static I select_i(I mask, I a, I b) { return _mm256_blendv_epi8(b, a, mask); }
  static I float_bits(F v) { return _mm256_castps_si256(v); }
  // A true compare lane is -1 as an integer, so subtracting it adds one to that lane's count.
  static I mask_bits(F v) { return _mm256_castps_si256(v); }
  static F to_float(I v) { return _mm256_cvtepi32_ps(v); }
  // Sign-extends in[0..7] into lo and in[8..15] into hi, which matches the sixteen samples per
  // step of the conversion loop.
  static void widen16(const std::int16_t* in, I& lo, I& hi) {
    lo = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    hi = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)));
  }

  // Eight samples of four rows, transposed: column c holds sample c of the four rows.
  static void columns(const float* r0, const float* r1, const float* r2, const float* r3, __m128 column[8]) {
    // The low and high 128-bit halves of the rows are transposed separately, so column[5] holds
    // r0[5], r1[5], r2[5] and r3[5].
    const __m256 a = _mm256_loadu_ps(r0), b = _mm256_loadu_ps(r1), c = _mm256_loadu_ps(r2), d = _mm256_loadu_ps(r3);
    __m128 a0 = _mm256_castps256_ps128(a), b0 = _mm256_castps256_ps128(b), c0 = _mm256_castps256_ps128(c),
           d0 = _mm256_castps256_ps128(d);
    __m128 a1 = _mm256_extractf128_ps(a, 1), b1 = _mm256_extractf128_ps(b, 1), c1 = _mm256_extractf128_ps(c, 1),
           d1 = _mm256_extractf128_ps(d, 1);
    _MM_TRANSPOSE4_PS(a0, b0, c0, d0);
    _MM_TRANSPOSE4_PS(a1, b1, c1, d1);
    column[0] = a0;
    column[1] = b0;
    column[2] = c0;
    column[3] = d0;
    column[4] = a1;
    column[5] = b1;
    column[6] = c1;
    column[7] = d1;
  }

  // The four frames in the four lanes.
  struct FrameEnergy {
    // Lane f sums the squares of frame f of the group in double.
    __m256d e = _mm256_setzero_pd();
  };
  static void add_squares(FrameEnergy& e, __m128 c) {
    // The samples are widened to doubles before squaring, so each square of a float is exact.
    e.e = _mm256_add_pd(e.e, square<PcmAvx2Lanes>(_mm256_cvtps_pd(c)));
  }
  static void store_energy(double* out, const FrameEnergy& e) { _mm256_storeu_pd(out, e.e); }

  // Four groups of four blocks a step, and nothing smaller than a group.
  static constexpr std::size_t group_runs = 4;
  struct BlockSums {
    __m256d s = _mm256_setzero_pd();
  };
  static void add_block_sums(BlockSums& s, __m128 a) { s.s = _mm256_add_pd(s.s, _mm256_cvtps_pd(a)); }
  static void store_block_sums(double* out, const BlockSums& s) { _mm256_storeu_pd(out, s.s); }
  static void store_means(float* out, const BlockSums& s, double block) {
    // Divides in double, then narrows the four means to float.
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_div_pd(s.s, _mm256_set1_pd(block))));
  }
  // There is no smaller step here, so blocks past the last whole group of four are left undone.
  // With 22 blocks, one run of 16 and one group of 4 bring b to 20, and 20 is returned.
  static std::int64_t more_blocks(const float*, std::size_t, std::size_t b, float*) {
    return static_cast<std::int64_t>(b);
  }

  // The four phases in the four lanes.
  struct PhaseSums {
    __m256d s = _mm256_setzero_pd();
  };
  // p[0..3] are the four phases' samples at one index, widened to double before adding.
  static void add_phases(PhaseSums& s, const float* p) { s.s = _mm256_add_pd(s.s, _mm256_cvtps_pd(_mm_loadu_ps(p))); }
  static void store_phases(double* out, const PhaseSums& s) { _mm256_storeu_pd(out, s.s); }
};

}  // namespace

// Each entry runs the header's lane body with this policy, compiled for AVX2.
bool pcm_frame_energy_avx2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out) {
  return pcm_frame_energy_lanes<PcmAvx2Lanes>(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
}
double pcm_frame_periodicity_avx2(const float* frame, std::size_t n, double frame_energy) {
  return pcm_frame_periodicity_lanes<PcmAvx2Lanes>(frame, n, frame_energy);
}
std::int64_t pcm_block_mean_abs_avx2(const float* samples, std::size_t blocks, float* out) {
  return pcm_block_mean_abs_lanes<PcmAvx2Lanes>(samples, blocks, out);
}
void envelope_autocorrelation_avx2(const float* envelope, std::size_t n, double* out) {
  envelope_autocorrelation_lanes<PcmAvx2Lanes>(envelope, n, out);
}
void envelope_comb_sums_avx2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out) {
  envelope_comb_sums_lanes<PcmAvx2Lanes>(envelope, n, period, first_phase, count, out);
}
PcmPeakEnergy pcm_peak_energy_avx2(const float* samples, std::size_t n) {
  return pcm_peak_energy_lanes<PcmAvx2Lanes>(samples, n);
}
std::uint64_t pcm_count_at_or_above_avx2(const float* samples, std::size_t n, float level) {
  return pcm_count_at_or_above_lanes<PcmAvx2Lanes>(samples, n, level);
}
void pcm16_to_float_avx2(const std::int16_t* in, float* out, std::size_t n) {
  pcm16_to_float_lanes<PcmAvx2Lanes>(in, out, n);
}

}  // namespace pimlet::audio

#pragma GCC pop_options
