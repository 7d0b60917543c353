/*
 * Measures PCM views: RMS, peak, a transient window and an activity gate. The SIMD sums are taken
 * only when their rounding cannot differ from the sample-order double sum. Otherwise, or near a
 * threshold, the sequential sum decides, so every SIMD level gives the scalar result.
 * find_transient needs a peak of at least 0.02, a crest factor of at least 6 and at most 1280
 * samples at or above a quarter of the peak, then cuts a kTransientSamples window around the peak.
 */
#include "audio/yamnet/pcm_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "audio/simd_level.h"
#include "ear/pcm/pcm_kernels.h"

namespace pimlet::yamnet {
namespace {

// This sum in sample order is the reference that the vector sums must match.
double sequential_sum_squares(const float* x, std::uint64_t n) {
  double s = 0;
  for (std::uint64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return s;
}

// True when s rounded to float is also what any sum within s x 2^-30 of it rounds to.
bool rounding_is_safe(double s, float f) {
  if (!std::isfinite(f) || !(f < std::numeric_limits<float>::max())) return false;
  const double margin = s * 0x1p-30;
  const double below = (static_cast<double>(f) + std::nextafter(f, 0.0f)) * 0.5;
  const double above = (static_cast<double>(f) + std::nextafter(f, std::numeric_limits<float>::infinity())) * 0.5;
  return std::fabs(s - below) > margin && std::fabs(above - s) > margin;
}

}  // namespace

// An empty view gives 0 before the data pointer is checked.
double rms_of_view(View view) {
  if (view.count == 0) return 0;
  if (view.data == nullptr || view.count > 2'147'483'647u) throw std::invalid_argument("invalid PCM view");
  const SimdLevel level = simd_level();
  float f = 0;
  bool have = false;
  // The vector sums are used only below 2^20 samples, and only when the rounding test passes.
  if ((level == SimdLevel::sse2 || level == SimdLevel::avx2) && view.count < 1'048'576u) {
    const double s =
        level == SimdLevel::avx2 ? sum_squares_avx2(view.data, view.count) : sum_squares_sse2(view.data, view.count);
    if (s == 0) return 0;
    f = static_cast<float>(s);
    have = rounding_is_safe(s, f);
  }
  // With four samples of 0.5 the sum is 1, so the RMS is sqrt(1 / 4) = 0.5.
  if (!have) f = static_cast<float>(sequential_sum_squares(view.data, view.count));
  return std::sqrt(static_cast<double>(f) / static_cast<double>(view.count));
}

float peak_abs_scalar(const float* samples, std::uint64_t n) {
  float peak = 0;
  for (std::uint64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

// Picks the widest build the processor reports, or the scalar loop.
float peak_abs(const float* samples, std::uint64_t n) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::avx2) return peak_abs_avx2(samples, n);
  if (level == SimdLevel::sse2) return peak_abs_sse2(samples, n);
  return peak_abs_scalar(samples, n);
}

// Views shorter than kTransientSamples return nothing before the data pointer is checked.
std::optional<View> find_transient(View window) {
  const std::uint64_t n = window.count;
  if (n < kTransientSamples) return std::nullopt;
  if (window.data == nullptr) throw std::invalid_argument("invalid waveform");
  const float* x = window.data;
  const SimdLevel level = simd_level();
  const bool vector = (level == SimdLevel::sse2 || level == SimdLevel::avx2) && n < (std::uint64_t{1} << 31);
  float peak = 0;
  std::uint64_t peak_index = 0;
  if (vector) {
    const audio::PcmPeakEnergy pe =
        level == SimdLevel::avx2 ? audio::pcm_peak_energy_avx2(x, n) : audio::pcm_peak_energy_sse2(x, n);
    // A peak whose bits are at or above those of +infinity, meaning infinite or NaN, gives no
    // transient.
    if (pe.peak_bits >= 0x7F800000u) return std::nullopt;
    std::memcpy(&peak, &pe.peak_bits, 4);
    peak_index = pe.peak_index;
    if (peak < 0.02f) return std::nullopt;
    const double crest = peak / std::sqrt(pe.energy / static_cast<double>(n));
    // The vector sum differs from the sequential one in its last bits: only a crest factor this
    // close to 6 needs the sum in sample order.
    if (crest < 5.999908447265625) return std::nullopt;
    // Inside the band around 6 the vector crest is not trusted, so the sample-order RMS gives the
    // verdict, as in the scalar path.
    if (!(crest > 6.000091552734375)) {
      const double rms = std::sqrt(sequential_sum_squares(x, n) / static_cast<double>(n));
      if (!(rms > 0) || peak / rms < 6) return std::nullopt;
    }
    const float level_quarter = peak * 0.25f;
    const std::uint64_t loud = level == SimdLevel::avx2 ? audio::pcm_count_at_or_above_avx2(x, n, level_quarter)
                                                        : audio::pcm_count_at_or_above_sse2(x, n, level_quarter);
    if (loud > 1'280) return std::nullopt;
  } else {
    // The scalar path refuses any non-finite sample before searching for the peak. Of equal
    // magnitudes, the first one wins.
    for (std::uint64_t i = 0; i < n; ++i)
      if (!std::isfinite(x[i])) return std::nullopt;
    for (std::uint64_t i = 0; i < n; ++i)
      if (std::fabs(x[i]) > peak) {
        peak = std::fabs(x[i]);
        peak_index = i;
      }
    const double rms = std::sqrt(sequential_sum_squares(x, n) / static_cast<double>(n));
    if (peak < 0.02f || !(rms > 0) || peak / rms < 6) return std::nullopt;
    const float level_quarter = peak * 0.25f;
    std::uint64_t loud = 0;
    // Counting stops once more than 1280 samples are loud, which is enough to refuse.
    for (std::uint64_t i = 0; i < n && loud <= 1'280; ++i)
      if (std::fabs(x[i]) >= level_quarter) ++loud;
    if (loud > 1'280) return std::nullopt;
  }
  // The window starts 1280 samples before the peak, clamped to [0, n - kTransientSamples]. For
  // example, a peak at 1000 starts at 0.
  const std::uint64_t start = std::min(peak_index > 1'280 ? peak_index - 1'280 : 0, n - kTransientSamples);
  return View{x + start, kTransientSamples};
}

}  // namespace pimlet::yamnet

namespace pimlet {

// An rms at or above the floor passes without a peak scan.
bool passes_activity_gate(yamnet::View view, const yamnet::GateSettings& gate, double rms) {
  if (rms >= gate.rms_floor) return true;
  // Otherwise, an empty view or a zero, NaN or infinite rms fails, which also keeps the crest
  // division finite.
  if (view.count == 0 || !(rms > 0) || !std::isfinite(rms)) return false;
  const float peak = yamnet::peak_abs(view.data, view.count);
  return peak >= gate.peak_floor && peak / rms >= gate.crest_ratio;
}

}  // namespace pimlet
