#pragma once

#include <cstddef>
#include <cstdint>

namespace pimlet::audio {

// Measurement and conversion kernels for 16 kHz PCM, each in a scalar, an SSE2 and an AVX2 build.
// The plain-named entry points run the build of the process SIMD level, read at every call. Every
// build returns the same bits as the scalar one (vector lanes run across independent outputs, so each
// output keeps the scalar summation order; no fused multiply-add), except the energy of
// pcm_peak_energy. Squares and products are formed in double from widened floats. No kernel throws
// or allocates; non-finite input shows in the results. Arrays are unaligned.

// Frame f is frame_len samples at samples + f * frame_len. energy_out[f] = sum of squares in sample
// order; crossings_out[f] = sign changes, where (x >= 0) differs between neighbours (-0 counts as
// non-negative), or 0 when count_crossings is false. False when any sample is non-finite; the outputs
// are then of no use.
bool pcm_frame_energy(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                      double* energy_out, std::uint64_t* crossings_out);
bool pcm_frame_energy_scalar(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                             double* energy_out, std::uint64_t* crossings_out);
bool pcm_frame_energy_sse2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out);
bool pcm_frame_energy_avx2(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                           double* energy_out, std::uint64_t* crossings_out);

// The best normalised lag product r / sqrt(e * frame_energy) over lags 32, 40, ... 200 (pitch from
// 80 to 500 Hz), 0 when none is positive; frame_energy is the frame's energy from pcm_frame_energy.
// Frames hold at most 320 samples (the SIMD builds hand longer ones to the scalar build).
double pcm_frame_periodicity(const float* frame, std::size_t n, double frame_energy);
double pcm_frame_periodicity_scalar(const float* frame, std::size_t n, double frame_energy);
double pcm_frame_periodicity_sse2(const float* frame, std::size_t n, double frame_energy);
double pcm_frame_periodicity_avx2(const float* frame, std::size_t n, double frame_energy);

// out[i] = (mean of |x| over the 256 samples of block i) as float. The scalar build does every block
// and returns false on a non-finite block sum. The SIMD builds do a leading run of blocks (an even
// number for SSE2, a multiple of 4 for AVX2) and return how many, or -1 on a non-finite sum; the
// dispatching entry finishes the rest with the scalar build.
bool pcm_block_mean_abs(const float* samples, std::size_t blocks, float* out);
bool pcm_block_mean_abs_scalar(const float* samples, std::size_t blocks, float* out);
std::int64_t pcm_block_mean_abs_sse2(const float* samples, std::size_t blocks, float* out);
std::int64_t pcm_block_mean_abs_avx2(const float* samples, std::size_t blocks, float* out);

// Lag sum of an envelope: sum over k = lag .. n - 1 of e[k - lag] * e[k], in increasing k.
double envelope_lag_sum(const float* envelope, std::size_t n, std::size_t lag);

// First lag of envelope_autocorrelation and the end of the lags every build fills.
inline constexpr std::size_t kEnvelopeFirstLag = 21;
inline constexpr std::size_t kEnvelopeLagEnd = 190;
// Values a caller's out buffer must hold for any build (the AVX2 build writes whole groups of 32).
inline constexpr std::size_t kEnvelopeAutocorrelationValues = 192;

// out[lag - 21] = envelope_lag_sum(envelope, n, lag) for every lag 21 <= lag < min(n, 190). The SSE2
// build fills whole groups of 16 lags (up to 176 values), the AVX2 build groups of 32 (up to 192); the
// scalar build exactly those lags.
void envelope_autocorrelation(const float* envelope, std::size_t n, double* out);
void envelope_autocorrelation_scalar(const float* envelope, std::size_t n, double* out);
void envelope_autocorrelation_sse2(const float* envelope, std::size_t n, double* out);
void envelope_autocorrelation_avx2(const float* envelope, std::size_t n, double* out);

// out[k] = sum of e[q], e[q + period], ... below n with q = first_phase + k, in increasing order; 0
// when q >= n. The SIMD builds do 4 phases at a time and may write up to 3 values past count, so out
// must hold count rounded up to a multiple of 4. period must be at least 1 (0 gives zeros).
void envelope_comb_sums(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                        std::size_t count, double* out);
void envelope_comb_sums_scalar(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                               std::size_t count, double* out);
void envelope_comb_sums_sse2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out);
void envelope_comb_sums_avx2(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                             std::size_t count, double* out);

struct PcmPeakEnergy {
  std::uint32_t peak_bits = 0;   // bits of the largest |x|; 0x7F800000 or more means inf or NaN
  std::uint64_t peak_index = 0;  // first index holding it
  double energy = 0.0;           // sum of squares
};

// Peak and index agree in every build. The energy is summed in a different association per build:
// scalar in index order; SSE2 in 16-sample blocks of paired lanes; AVX2 in 32-sample blocks. The
// SIMD builds count indices in 32-bit lanes and hand 2^31 samples or more to the scalar build.
PcmPeakEnergy pcm_peak_energy(const float* samples, std::size_t n);
PcmPeakEnergy pcm_peak_energy_scalar(const float* samples, std::size_t n);
PcmPeakEnergy pcm_peak_energy_sse2(const float* samples, std::size_t n);
PcmPeakEnergy pcm_peak_energy_avx2(const float* samples, std::size_t n);

// The number of samples with level <= |x|, compared in float; a NaN never counts.
std::uint64_t pcm_count_at_or_above(const float* samples, std::size_t n, float level);
std::uint64_t pcm_count_at_or_above_scalar(const float* samples, std::size_t n, float level);
std::uint64_t pcm_count_at_or_above_sse2(const float* samples, std::size_t n, float level);
std::uint64_t pcm_count_at_or_above_avx2(const float* samples, std::size_t n, float level);

// out[i] = in[i] * 2^-15, exact: -32768 gives -1.0 and 32767 gives 0.999969482421875.
void pcm16_to_float(const std::int16_t* in, float* out, std::size_t n);
void pcm16_to_float_scalar(const std::int16_t* in, float* out, std::size_t n);
void pcm16_to_float_sse2(const std::int16_t* in, float* out, std::size_t n);
void pcm16_to_float_avx2(const std::int16_t* in, float* out, std::size_t n);

// sqrt(sum of squares / n) in double, squares added in index order; 0 for no samples. A non-finite
// sample gives a non-finite result for the caller to check.
double rms(const float* samples, std::size_t n);

}  // namespace pimlet::audio
