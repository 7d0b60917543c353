/*
 * Validates the fixed turn-loop settings, turns the ms turn windows into 16 kHz sample counts, and
 * reads two environment overrides. Every check throws invalid_argument on a non-finite, negative
 * or out-of-range value. The TurnWindows constructor checks all eight ms windows before it
 * converts six of them, so a bad value throws before any count is stored. leading_decimal is a
 * small locale-free parser, and turn_silero_ms applies it to its environment value.
 */
#include "voice/turn/turn_loop_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace pimlet {

namespace {

// One hour in ms, the ceiling for each repair interval and each turn window.
constexpr double kMaxRepairMs = 3600000;
constexpr double kMaxWindowMs = 3600000;
constexpr std::size_t kMaxTurnPrefix = 128;

bool timing_ok(double v) { return std::isfinite(v) && v >= 0; }

// 16 samples per ms, rounded half up: 2200 ms gives 35200 samples, and 0.03 ms gives floor(0.98) =
// 0.
std::int64_t window_samples(double ms) { return static_cast<std::int64_t>(std::floor(ms * 16 + 0.5)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void VoiceLoopConfig::check_repair_intervals() const {
  // Each repair interval must be finite, at least 0 and at most one hour; NaN fails timing_ok.
  for (double v : {repair_merge_ms, repair_unfinished_ms, repair_speaking_ms, repair_overlap_ms}) {
    if (!timing_ok(v)) throw std::invalid_argument("Invalid repair time");
    if (v > kMaxRepairMs) throw std::invalid_argument("Repair interval exceeds one hour");
  }
}

void VoiceLoopConfig::check_turn_prefix() const {
  if (turn_prefix.empty() || turn_prefix.size() > kMaxTurnPrefix) {
    throw std::invalid_argument("Invalid native turn prefix");
  }
}

void VoiceLoopConfig::check_timing() const {
  for (double v : {first_probe_ms, asr_timeout_ms, warm_interval_ms, probe_gap_ms, barge_in_speech_ms, echo_guard_ms}) {
    if (!timing_ok(v)) throw std::invalid_argument("Invalid voice loop timing");
  }
}

void VoiceLoopConfig::check_interruption_probability() const {
  // The negated form also rejects NaN, because every comparison with NaN is false.
  if (!(interruption_probability >= 0 && interruption_probability <= 1)) {
    throw std::invalid_argument("Invalid voice loop interruption probability");
  }
}

TurnWindows::TurnWindows(const Ms& windows) : ms(windows) {
  for (double v : {ms.partial_after_ms, ms.partial_span_ms, ms.partial_step_ms, ms.partial_lead_ms, ms.tail_pad_ms,
                   ms.lookback_ms, ms.lookback_max_ms, ms.asr_padding_ms}) {
    // Checked before any conversion, so window_samples never sees NaN, infinity or a value whose
    // product overflows the cast.
    if (!(std::isfinite(v) && v >= 0 && v <= kMaxWindowMs)) throw std::invalid_argument("Turn window configuration");
  }
  // partial_after_ms and asr_padding_ms are kept only in ms.
  partial_span_samples = window_samples(ms.partial_span_ms);
  partial_step_samples = window_samples(ms.partial_step_ms);
  partial_lead_samples = window_samples(ms.partial_lead_ms);
  tail_pad_samples = window_samples(ms.tail_pad_ms);
  lookback_samples = window_samples(ms.lookback_ms);
  lookback_max_samples = window_samples(ms.lookback_max_ms);
  // A zero span, step or longest lookback would plan empty or endless requests.
  if (partial_span_samples < 1 || partial_step_samples < 1 || lookback_max_samples < 1) {
    throw std::invalid_argument("Turn window must contain samples");
  }
}

void EnergyVadSettings::check() const {
  for (double v :
       {min_threshold, max_threshold, noise_multiplier, noise_margin, release_ratio, onset_frames, noise_alpha}) {
    if (!std::isfinite(v)) throw std::invalid_argument("Invalid energy VAD configuration");
  }
}

std::int64_t EnergyVadSettings::onset_frame_count() const {
  const double rounded = std::floor(onset_frames + 0.5);
  // NaN and anything below 0.5 give 1: 0.4 rounds to floor(0.9) = 0, which becomes 1.
  if (!(rounded >= 1)) return 1;
  // Any count beyond a session's frames means "never"; keep the conversion defined.
  constexpr double kMost = 4611686018427387904.0;  // 2^62
  // 2^62 is exact as a double, so clamping to it keeps the cast to int64 defined for huge or
  // infinite settings.
  return rounded >= kMost ? static_cast<std::int64_t>(kMost) : static_cast<std::int64_t>(rounded);
}

double leading_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // The sign is consumed here but left out of the from_chars span that starts at begin; it is
  // applied to the result at the end.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t begin = i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // No digit before or after the point, as in "." or "-e5", gives 0.
  if (digits == 0) return 0;
  bool exponent_negative = false;
  // An exponent is taken only when a digit follows it, so "3e" and "3e+" both parse as 3 and leave
  // i at the 'e'.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    bool sign_negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) sign_negative = text[j++] == '-';
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      exponent_negative = sign_negative;
      i = j;
    }
  }
  double value = 0;
  // The span has already been checked as digits, an optional fraction and an optional exponent, so
  // range is the only error expected here.
  const auto [end, ec] = std::from_chars(text.data() + begin, text.data() + i, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow becomes infinity and underflow 0, by the exponent's sign: "1e999" gives infinity,
    // "-1e999" minus infinity, "1e-999" gives 0.
    value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    value = 0;
  }
  return negative ? -value : value;
}

int prefill_silero_frames() {
  const char* v = std::getenv("PIMLET_PREFILL_SILERO_FRAMES");
  if (v == nullptr) return 1;
  const std::string_view text(v);
  // Only the exact strings count; "00" or "2 " give 1.
  if (text == "0") return 0;
  if (text == "2") return 2;
  return 1;
}

double turn_silero_ms() {
  const char* v = std::getenv("PIMLET_TURN_SILERO_MS");
  if (v == nullptr) return 240;
  const double ms = leading_decimal(v);
  // Covers NaN, 0, negatives and text without a leading number; infinity from an overflowing value
  // is clamped to 2000 below.
  if (!(ms > 0)) return 0;
  if (ms > 2000) return 2000;
  return ms;
}

}  // namespace pimlet
