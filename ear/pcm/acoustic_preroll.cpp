/*
 * Picks the first sample of a turn's audio by reading a PCM ring backwards from the turn start in
 * 320-sample windows. The settings are checked, turned into sample counts and bounded by the
 * oldest held sample and the lookback. Each window's RMS is then tested against a threshold, and
 * the scan returns either the onset of the nearest loud run minus the lead, or the fallback of
 * turn start minus the lead.
 */
#include "ear/pcm/acoustic_preroll.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pimlet::audio {
namespace {

constexpr double kMaxDurationMs = 1'200'000;  // 20 minutes
constexpr std::int64_t kWindow = 320;

// Rounds to the nearest sample at 16 samples per ms, with halves rounding up: 140 ms gives 2240,
// and 0.03 ms gives 0.
std::int64_t ms_to_samples(double ms) { return static_cast<std::int64_t>(std::floor(ms * 16 + 0.5)); }

double sum_squares(const float* x, std::size_t n, double sum) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    sum += v * v;
  }
  return sum;
}

// Callers keep from >= oldest, to <= total and from < to, so the view holds the whole window and
// to - from is its sample count.
double window_rms(const PcmRingBuffer& ring, std::int64_t from, std::int64_t to) {
  const RingView view = ring.clamp_range(static_cast<double>(from), static_cast<double>(to));
  const double sum = sum_squares(view.second, view.second_size, sum_squares(view.first, view.first_size, 0.0));
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

std::int64_t find_acoustic_preroll(const PcmRingBuffer& ring, std::int64_t turn_start, double reference_level,
                                   const AcousticPrerollSettings& settings) {
  for (const double v : {reference_level, settings.lookback_ms, settings.lead_ms, settings.relative_threshold,
                         settings.threshold_floor, settings.gap_ms}) {
    if (!std::isfinite(v) || v < 0) throw std::invalid_argument("Invalid acoustic preroll configuration");
  }
  const std::uint64_t total = ring.total();
  if (settings.lookback_ms > kMaxDurationMs || settings.lead_ms > kMaxDurationMs || settings.gap_ms > kMaxDurationMs ||
      turn_start < 0 || static_cast<std::uint64_t>(turn_start) > total) {
    throw std::invalid_argument("Invalid acoustic preroll range");
  }
  // Positions are signed here; a total past that range is far beyond what the range queries accept.
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::overflow_error("Audio position exceeds reference integer range");
  }
  const std::int64_t s = turn_start;
  const auto oldest = static_cast<std::int64_t>(total - ring.fill());
  const std::int64_t lookback = ms_to_samples(settings.lookback_ms);
  const std::int64_t lead = ms_to_samples(settings.lead_ms);
  // Example: with turn start 16000, a lookback of 700 ms (11200 samples) and a lead of 140 ms,
  // lower is 4800 and fallback is 13760, as long as the ring still holds sample 4800.
  const std::int64_t lower = std::max(oldest, s - lookback);
  const std::int64_t fallback = std::max(oldest, s - lead);
  std::int64_t cursor = std::max(lower, s);
  // There is no room to search, as with a zero lookback or a turn that starts at the oldest held
  // sample.
  if (cursor <= lower) return fallback;
  const double threshold = std::max(settings.relative_threshold * reference_level, settings.threshold_floor);
  // A zero threshold would make every window loud, so the lead fallback is used instead.
  if (threshold <= 0) return fallback;
  // Counts the quiet windows that are tolerated: 160 ms gives 8.
  const auto tolerance = static_cast<std::int64_t>(std::floor(settings.gap_ms / 20 + 0.5));

  bool found = false;
  std::int64_t quiet_before = 0, quiet_after = 0, onset = 0;
  do {
    const std::int64_t w = std::max(lower, cursor - kWindow);
    if (window_rms(ring, w, cursor) >= threshold) {
      found = true;
      quiet_before = 0;
      quiet_after = 0;
      onset = w;
    } else if (found) {
      // Up to tolerance quiet windows before the loud run belong to the speech; the next one ends it.
      if (quiet_after >= tolerance) return std::max(lower, onset - lead);
      ++quiet_after;
      onset = w;
    } else if (++quiet_before > tolerance) {
      return fallback;
    }
    cursor = w;
  } while (cursor > lower);
  // Trace with tolerance 8 and lead 2240: a loud window at [15360, 15680) followed by nine quiet
  // ones moves onset back to 12800, so the result is 10560.
  return found ? std::max(lower, onset - lead) : fallback;
}

}  // namespace pimlet::audio
