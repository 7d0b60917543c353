#pragma once

// The fixed settings of a voice session's turn machinery; none changes while a session lives.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pimlet {

struct VoiceLoopConfig {
  double first_probe_ms = 40;
  double asr_timeout_ms = 1500;
  double warm_interval_ms = 0;
  double probe_gap_ms = 80;
  double barge_in_speech_ms = 240;
  double interruption_probability = 0.6;
  double base_close_ms = 140;
  double open_text_close_ms = 1000;
  double low_confidence_close_ms = 560;
  double pending_close_ms = 320;
  double max_close_ms = 1200;
  double certain_close_ms = 80;
  double near_certain_close_ms = 100;
  double long_pause_ms = 700;
  std::int64_t confirmations = 2;
  double preroll_lookback_ms = 700;
  double preroll_pad_ms = 140;
  double preroll_level_ratio = 0.3;
  double preroll_level_floor = 0.003;
  double preroll_gap_ms = 160;
  double echo_guard_ms = 120;
  double repair_merge_ms = 680;
  double repair_unfinished_ms = 1200;
  double repair_speaking_ms = 2500;
  double repair_overlap_ms = 50;
  std::string turn_prefix;

  // The turn loop checks these in this order, with its callbacks between prefix and timing.
  void check_repair_intervals() const;
  void check_turn_prefix() const;
  void check_timing() const;
  void check_interruption_probability() const;
};

// The ASR windows of a turn in ms; windows 2 to 7 are also held in 16 kHz samples.
struct TurnWindows {
  struct Ms {
    double partial_after_ms = 1800;
    double partial_span_ms = 2200;
    double partial_step_ms = 1200;
    double partial_lead_ms = 400;
    double tail_pad_ms = 120;
    double lookback_ms = 1200;
    double lookback_max_ms = 2600;
    double asr_padding_ms = 20;
  };

  TurnWindows() : TurnWindows(Ms{}) {}
  // Throws invalid_argument "Turn window configuration" or "Turn window must contain samples".
  explicit TurnWindows(const Ms& windows);

  Ms ms;
  std::int64_t partial_span_samples = 0;
  std::int64_t partial_step_samples = 0;
  std::int64_t partial_lead_samples = 0;
  std::int64_t tail_pad_samples = 0;
  std::int64_t lookback_samples = 0;
  std::int64_t lookback_max_samples = 0;
};

struct EnergyVadSettings {
  double min_threshold = 0.012;
  double max_threshold = 0.035;
  double noise_multiplier = 1.6;
  double noise_margin = 0.0035;
  double release_ratio = 0.62;
  double onset_frames = 5;
  double noise_alpha = 0.04;

  // Throws invalid_argument "Invalid energy VAD configuration" unless every setting is finite.
  void check() const;
  // Loud frames in a row that open speech: onset_frames rounded, at least 1.
  std::int64_t onset_frame_count() const;
};

// The energy detector's noise level before it has heard anything.
inline constexpr double kEnergyVadInitialNoise = 0.012 / 2.6;

// "PIMLET_PREFILL_SILERO_FRAMES": exactly "0" or "2", else 1.
int prefill_silero_frames();
// "PIMLET_TURN_SILERO_MS": 240 when unset, else the leading number clamped to 0..2,000.
double turn_silero_ms();
// The leading decimal number of text (white space, sign, digits, fraction, exponent); 0 when the
// text does not begin with one. No locale, no "inf", "nan" or hexadecimal.
double leading_decimal(std::string_view text);

}  // namespace pimlet
