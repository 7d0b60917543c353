/*
 * Tests the readers and checks for turn-loop settings: environment values for the Silero prefill
 * frame count and the Silero turn time, the range checks on VoiceLoopConfig, the conversion of
 * TurnWindows from milliseconds to sample counts, and the energy VAD settings. Each case either
 * sets one variable through test::ScopedEnv or changes one field of an object whose defaults pass.
 * It then expects a value, or a std::invalid_argument with an exact message. Messages are compared
 * with EXPECT_STREQ, so rewording a message in the checked code breaks these tests.
 */
#include "voice/turn/turn_loop_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/tiny_gguf.h"

namespace pimlet {
namespace {

// Passes only if f throws std::invalid_argument whose what() is exactly message. No throw records
// a failure, and any other exception type escapes and fails the whole test.
template <class F>
void expect_invalid(F&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(TurnLoopSettings, PrefillSileroFrames) {
  const struct {
    std::optional<std::string> value;
    int frames;
  } cases[] = {{std::nullopt, 1}, {"0", 0}, {"2", 2}, {"1", 1}, {"3", 1}, {"00", 1}, {"2 ", 1}, {" 0", 1}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env("PIMLET_PREFILL_SILERO_FRAMES", c.value);
    EXPECT_EQ(prefill_silero_frames(), c.frames);
  }
}

TEST(TurnLoopSettings, TurnSileroMs) {
  const struct {
    std::optional<std::string> value;
    double ms;
  } cases[] = {
      {std::nullopt, 240}, {"300", 300},    {"-5", 0},     {"2500", 2000}, {"abc", 0},      {"", 0},
      {"12.5", 12.5},      {" \t+80x", 80}, {"1e3", 1000}, {"1e", 1},      {"1e+", 1},      {".5", 0.5},
      {"5.", 5},           {"inf", 0},      {"nan", 0},    {"0x10", 0},    {"1e999", 2000}, {"-1e999", 0},
      {"1e-999", 0},       {"2,5", 2},      {"- 5", 0},    {"+-5", 0},
  };
  // The table shows a leading number read and then clamped to [0, 2000]. Unset gives 240. Leading
  // whitespace and a plus sign are allowed, and trailing text is ignored: " \t+80x" gives 80, "1e"
  // gives 1 and "2,5" gives 2. No leading number, "inf", "nan" and "0x10" all give 0. Overflow
  // saturates: "1e999" clamps to 2000, while "-1e999" and "1e-999" give 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env("PIMLET_TURN_SILERO_MS", c.value);
    EXPECT_EQ(turn_silero_ms(), c.ms);
  }
}

TEST(TurnLoopSettings, VoiceLoopConfigChecks) {
  VoiceLoopConfig defaults;
  // The prefix is set before checking because check_turn_prefix refuses an empty prefix (the
  // 0-byte row of the prefixes table below).
  defaults.turn_prefix = "preview-0123456789abcdef";
  defaults.check_repair_intervals();
  defaults.check_turn_prefix();
  defaults.check_timing();
  defaults.check_interruption_probability();

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // A captureless lambda converts to this function pointer, so one table can edit any field
    // through the same call shape.
    void (*change)(VoiceLoopConfig&, double);
    double value;
    const char* message;  // null when accepted
  } cases[] = {
      {"merge one hour", [](VoiceLoopConfig& c, double v) { c.repair_merge_ms = v; }, 3600000, nullptr},
      {"merge past an hour", [](VoiceLoopConfig& c, double v) { c.repair_merge_ms = v; }, 3600001,
       "Repair interval exceeds one hour"},
      {"overlap negative", [](VoiceLoopConfig& c, double v) { c.repair_overlap_ms = v; }, -1, "Invalid repair time"},
      {"speaking nan", [](VoiceLoopConfig& c, double v) { c.repair_speaking_ms = v; }, nan, "Invalid repair time"},
      {"unfinished inf", [](VoiceLoopConfig& c, double v) { c.repair_unfinished_ms = v; }, inf, "Invalid repair time"},
      {"probe negative", [](VoiceLoopConfig& c, double v) { c.first_probe_ms = v; }, -0.5, "Invalid voice loop timing"},
      {"timeout inf", [](VoiceLoopConfig& c, double v) { c.asr_timeout_ms = v; }, inf, "Invalid voice loop timing"},
      {"echo nan", [](VoiceLoopConfig& c, double v) { c.echo_guard_ms = v; }, nan, "Invalid voice loop timing"},
      {"warm zero", [](VoiceLoopConfig& c, double v) { c.warm_interval_ms = v; }, 0, nullptr},
      {"probability 0", [](VoiceLoopConfig& c, double v) { c.interruption_probability = v; }, 0, nullptr},
      {"probability 1", [](VoiceLoopConfig& c, double v) { c.interruption_probability = v; }, 1, nullptr},
      {"probability above 1", [](VoiceLoopConfig& c, double v) { c.interruption_probability = v; }, 1.0001,
       "Invalid voice loop interruption probability"},
      {"probability nan", [](VoiceLoopConfig& c, double v) { c.interruption_probability = v; }, nan,
       "Invalid voice loop interruption probability"},
  };
  // Each case copies the passing defaults and changes exactly one field, so the expected message
  // shows which check refused it. All four checks run in the same order as above. Repair times
  // must be finite, non-negative and at most 3,600,000 ms. Timings must be finite and
  // non-negative, and zero is allowed. The probability must lie in [0, 1], and NaN fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopConfig config = defaults;
    c.change(config, c.value);
    auto all = [&] {
      config.check_repair_intervals();
      config.check_turn_prefix();
      config.check_timing();
      config.check_interruption_probability();
    };
    if (c.message == nullptr) {
      EXPECT_NO_THROW(all());
    } else {
      expect_invalid(all, c.message);
    }
  }

  const struct {
    std::size_t bytes;
    bool ok;
  } prefixes[] = {{1, true}, {128, true}, {129, false}, {0, false}};
  for (const auto& p : prefixes) {
    SCOPED_TRACE(p.bytes);
    VoiceLoopConfig config = defaults;
    config.turn_prefix.assign(p.bytes, 'p');
    if (p.ok) {
      EXPECT_NO_THROW(config.check_turn_prefix());
    } else {
      expect_invalid([&] { config.check_turn_prefix(); }, "Invalid native turn prefix");
    }
  }
}

TEST(TurnLoopSettings, TurnWindows) {
  const TurnWindows defaults;
  // At 16 samples per millisecond the defaults read as 2200, 1200, 400, 120, 1200 and 2600 ms.
  EXPECT_EQ(defaults.partial_span_samples, 35200);
  EXPECT_EQ(defaults.partial_step_samples, 19200);
  EXPECT_EQ(defaults.partial_lead_samples, 6400);
  EXPECT_EQ(defaults.tail_pad_samples, 1920);
  EXPECT_EQ(defaults.lookback_samples, 19200);
  EXPECT_EQ(defaults.lookback_max_samples, 41600);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    // A pointer to a data member of TurnWindows::Ms, applied with .* at the assignment below, so
    // one table reaches every millisecond field.
    double TurnWindows::Ms::*field;
    double value;
    const char* message;
  } cases[] = {
      {"span 0.01 ms", &TurnWindows::Ms::partial_span_ms, 0.01, "Turn window must contain samples"},
      {"step 0", &TurnWindows::Ms::partial_step_ms, 0, "Turn window must contain samples"},
      {"longest lookback 0.02", &TurnWindows::Ms::lookback_max_ms, 0.02, "Turn window must contain samples"},
      {"lead 0 is allowed", &TurnWindows::Ms::partial_lead_ms, 0, nullptr},
      {"span 1/32 ms rounds up", &TurnWindows::Ms::partial_span_ms, 0.03125, nullptr},
      {"padding one hour", &TurnWindows::Ms::asr_padding_ms, 3600000, nullptr},
      {"padding past an hour", &TurnWindows::Ms::asr_padding_ms, 3600000.5, "Turn window configuration"},
      {"after negative", &TurnWindows::Ms::partial_after_ms, -1, "Turn window configuration"},
      {"tail nan", &TurnWindows::Ms::tail_pad_ms, nan, "Turn window configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnWindows::Ms ms;
    // Only the named field differs from a default-constructed Ms.
    ms.*c.field = c.value;
    if (c.message == nullptr) {
      // Constructing TurnWindows from Ms is what runs the checks.
      EXPECT_NO_THROW(TurnWindows{ms});
    } else {
      // Spans that round to zero samples fail. For example, 0.01 ms is 0.16 samples and 0.02 ms is
      // 0.32 samples, and both round to 0. 1/32 ms is exactly 0.5 samples and rounds up to 1, so
      // it passes. A lead of 0 is allowed. Values over an hour, negative values and NaN fail with
      // the general message.
      expect_invalid([&] { TurnWindows{ms}; }, c.message);
    }
  }
}

TEST(TurnLoopSettings, EnergyVadSettings) {
  EnergyVadSettings defaults;
  EXPECT_NO_THROW(defaults.check());
  EXPECT_EQ(defaults.onset_frame_count(), 5);
  EXPECT_DOUBLE_EQ(kEnergyVadInitialNoise, 0.004615384615384615);

  // For each of the seven fields in turn (the index f into the pointer array below), both NaN and
  // negative infinity must be refused.
  for (int f = 0; f < 7; ++f) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
      EnergyVadSettings s;
      double* p[] = {&s.min_threshold, &s.max_threshold, &s.noise_multiplier, &s.noise_margin,
                     &s.release_ratio, &s.onset_frames,  &s.noise_alpha};
      *p[f] = bad;
      expect_invalid([&] { s.check(); }, "Invalid energy VAD configuration");
    }
  }

  const struct {
    double frames;
    std::int64_t count;
  } onsets[] = {{2.5, 3}, {2.49, 2}, {0.4, 1}, {-3, 1}, {1e300, std::int64_t{1} << 62}};
  for (const auto& o : onsets) {
    EnergyVadSettings s;
    s.onset_frames = o.frames;
    EXPECT_EQ(s.onset_frame_count(), o.count) << o.frames;
  }
}

}  // namespace
}  // namespace pimlet
