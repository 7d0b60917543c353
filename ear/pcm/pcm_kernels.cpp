// Scalar builds of the PCM kernels (the reference definitions the SIMD builds reproduce) and the
// entry points that pick a build by the process SIMD level at every call.
#include "ear/pcm/pcm_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/simd_level.h"

namespace pimlet::audio {
namespace {

// Samples per block of pcm_block_mean_abs.
constexpr std::size_t kBlock = 256;
// Lags run 32, 40, ... 200, giving 22 lags per frame.
constexpr std::size_t kFirstPitchLag = 32;
constexpr std::size_t kLastPitchLag = 200;
constexpr std::size_t kPitchLagStep = 8;
// The SIMD builds count in 32-bit lanes.
constexpr std::size_t kSimdSampleLimit = std::size_t{1} << 31;

// With the sign bit cleared, finite magnitudes order like their unsigned bit patterns, and
// infinity and NaN patterns sort above them: 1.0f gives 0x3F800000 and -2.0f gives 0x40000000.
std::uint32_t magnitude_bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u & 0x7FFFFFFFu;
}

}  // namespace

// Frames lie back to back; finiteness is tracked across all of them without stopping early.
bool pcm_frame_energy_scalar(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                             double* energy_out, std::uint64_t* crossings_out) {
  bool finite = true;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = samples + f * frame_len;
    double energy = 0.0;
    std::uint64_t crossings = 0;
    for (std::size_t j = 0; j < frame_len; ++j) {
      const double v = x[j];
      energy += v * v;
      // Only neighbours inside a frame count, never the pair across two frames: 0.1, -0.2, 0.3
      // gives 2.
      if (count_crossings && j > 0 && (x[j - 1] >= 0.0f) != (x[j] >= 0.0f)) ++crossings;
    }
    energy_out[f] = energy;
    crossings_out[f] = crossings;
    // Squares of finite floats cannot overflow a double, so only a non-finite sample makes this.
    if (!std::isfinite(energy)) finite = false;
  }
  return finite;
}

double pcm_frame_periodicity_scalar(const float* frame, std::size_t n, double frame_energy) {
  double best = 0.0;
  for (std::size_t lag = kFirstPitchLag; lag <= kLastPitchLag; lag += kPitchLagStep) {
    double r = 0.0, e = 0.0;
    // Only pairs that fit inside the frame contribute: a 320-sample frame has 288 at lag 32, and a
    // frame no longer than the lag adds nothing, so that lag is skipped through den == 0.
    for (std::size_t j = 0; j + lag < n; ++j) {
      const double a = frame[j], b = frame[j + lag];
      r += a * b;
      e += b * b;
    }
    const double den = std::sqrt(e * frame_energy);
    // den is 0 when the lagged part is silent or frame_energy is zero, and such lags are skipped
    // rather than divided.
    if (den > 0.0 && r / den > best) best = r / den;
  }
  return best;
}

// Each block's sum is taken in double, in sample order, before the division by 256.
bool pcm_block_mean_abs_scalar(const float* samples, std::size_t blocks, float* out) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const float* x = samples + i * kBlock;
    double sum = 0.0;
    for (std::size_t j = 0; j < kBlock; ++j) sum += std::fabs(static_cast<double>(x[j]));
    // Stops at the first non-finite block; the blocks before it are already written.
    if (!std::isfinite(sum)) return false;
    out[i] = static_cast<float>(sum / static_cast<double>(kBlock));
  }
  return true;
}

// Each product is formed in double from the widened floats.
double envelope_lag_sum(const float* envelope, std::size_t n, std::size_t lag) {
  double sum = 0.0;
  for (std::size_t k = lag; k < n; ++k) sum += static_cast<double>(envelope[k - lag]) * envelope[k];
  return sum;
}

void envelope_autocorrelation_scalar(const float* envelope, std::size_t n, double* out) {
  const std::size_t end = std::min(n, kEnvelopeLagEnd);
  // Nothing is written when n <= 21; otherwise the lags run up to min(n, 190) - 1.
  for (std::size_t lag = kEnvelopeFirstLag; lag < end; ++lag) {
    out[lag - kEnvelopeFirstLag] = envelope_lag_sum(envelope, n, lag);
  }
}

void envelope_comb_sums_scalar(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                               std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    double sum = 0.0;
    const std::size_t q = first_phase + k;
    if (period > 0 && q >= first_phase) {  // a phase that wraps around size_t lies past any envelope
      for (std::size_t i = q; i < n; i += period) {
        sum += envelope[i];
        // Stops before i + period could reach n or wrap: with n 10, period 4 and q 1 it sums e[1],
        // e[5] and e[9].
        if (n - i <= period) break;
      }
    }
    out[k] = sum;
  }
}

PcmPeakEnergy pcm_peak_energy_scalar(const float* samples, std::size_t n) {
  PcmPeakEnergy result;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = magnitude_bits(samples[i]);
    // The strict comparison keeps the first index of a tie.
    if (bits > result.peak_bits) {
      result.peak_bits = bits;
      result.peak_index = i;
    }
    const double v = samples[i];
    result.energy += v * v;
  }
  return result;
}

std::uint64_t pcm_count_at_or_above_scalar(const float* samples, std::size_t n, float level) {
  std::uint64_t count = 0;
  // fabs drops the sign, so -0.5 counts at level 0.5.
  for (std::size_t i = 0; i < n; ++i) count += level <= std::fabs(samples[i]) ? 1 : 0;
  return count;
}

void pcm16_to_float_scalar(const std::int16_t* in, float* out, std::size_t n) {
  // 2^-15 is a power of two, so every product is exact in float.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * 0x1p-15f;
}

double rms(const float* samples, std::size_t n) {
  // Empty input returns 0 before any division.
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = samples[i];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

// simd_level is read on every call; any level other than sse2 or avx2 runs the scalar build.
bool pcm_frame_energy(const float* samples, std::size_t frame_len, std::size_t frames, bool count_crossings,
                      double* energy_out, std::uint64_t* crossings_out) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) {
    return pcm_frame_energy_sse2(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
  }
  if (level == SimdLevel::avx2) {
    return pcm_frame_energy_avx2(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
  }
  return pcm_frame_energy_scalar(samples, frame_len, frames, count_crossings, energy_out, crossings_out);
}

double pcm_frame_periodicity(const float* frame, std::size_t n, double frame_energy) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return pcm_frame_periodicity_sse2(frame, n, frame_energy);
  if (level == SimdLevel::avx2) return pcm_frame_periodicity_avx2(frame, n, frame_energy);
  return pcm_frame_periodicity_scalar(frame, n, frame_energy);
}

bool pcm_block_mean_abs(const float* samples, std::size_t blocks, float* out) {
  const SimdLevel level = simd_level();
  std::int64_t done = 0;
  if (level == SimdLevel::sse2) {
    done = pcm_block_mean_abs_sse2(samples, blocks, out);
  } else if (level == SimdLevel::avx2) {
    done = pcm_block_mean_abs_avx2(samples, blocks, out);
  }
  // done counts the blocks the SIMD build finished, and the scalar build resumes at that block. If
  // AVX2 finishes 4 of 7 blocks, the scalar build does the last 3. At the scalar level done stays
  // 0, so the scalar build does them all.
  if (done < 0) return false;
  const auto first = static_cast<std::size_t>(done);
  return pcm_block_mean_abs_scalar(samples + first * kBlock, blocks - first, out + first);
}

void envelope_autocorrelation(const float* envelope, std::size_t n, double* out) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return envelope_autocorrelation_sse2(envelope, n, out);
  if (level == SimdLevel::avx2) return envelope_autocorrelation_avx2(envelope, n, out);
  envelope_autocorrelation_scalar(envelope, n, out);
}

void envelope_comb_sums(const float* envelope, std::size_t n, std::size_t period, std::size_t first_phase,
                        std::size_t count, double* out) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return envelope_comb_sums_sse2(envelope, n, period, first_phase, count, out);
  if (level == SimdLevel::avx2) return envelope_comb_sums_avx2(envelope, n, period, first_phase, count, out);
  envelope_comb_sums_scalar(envelope, n, period, first_phase, count, out);
}

PcmPeakEnergy pcm_peak_energy(const float* samples, std::size_t n) {
  const SimdLevel level = simd_level();
  if (n < kSimdSampleLimit) {
    if (level == SimdLevel::sse2) return pcm_peak_energy_sse2(samples, n);
    if (level == SimdLevel::avx2) return pcm_peak_energy_avx2(samples, n);
  }
  return pcm_peak_energy_scalar(samples, n);
}

std::uint64_t pcm_count_at_or_above(const float* samples, std::size_t n, float level) {
  const SimdLevel simd = simd_level();
  if (n < kSimdSampleLimit) {
    if (simd == SimdLevel::sse2) return pcm_count_at_or_above_sse2(samples, n, level);
    if (simd == SimdLevel::avx2) return pcm_count_at_or_above_avx2(samples, n, level);
  }
  return pcm_count_at_or_above_scalar(samples, n, level);
}

void pcm16_to_float(const std::int16_t* in, float* out, std::size_t n) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return pcm16_to_float_sse2(in, out, n);
  if (level == SimdLevel::avx2) return pcm16_to_float_avx2(in, out, n);
  pcm16_to_float_scalar(in, out, n);
}

}  // namespace pimlet::audio
