/*
 * Tests find_acoustic_preroll, which walks back from a turn's start sample through a PcmRingBuffer
 * in 320-sample windows and returns an earlier sample where the turn should begin. Synthetic rings
 * are built from alternating ±a segments, so each window's RMS equals its amplitude and the
 * expected results can be counted window by window. Cases state both the start and the expected
 * result as distances back from the ring's total. Other tests check the argument validation and
 * its messages, and a bound check on real speech clips written by the set-up.
 */
#include "ear/pcm/acoustic_preroll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/pcm/pcm_kernels.h"
#include "tests/support/wav_file.h"

namespace pimlet::audio {
namespace {

// Non-finite values used to trip the configuration checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Segment {
  std::size_t count;
  float amplitude;  // samples alternate between +a and -a, so any window's RMS is a
};

// Segments are appended in order. A capacity smaller than their sum keeps only the newest samples,
// which the clipping cases rely on.
PcmRingBuffer ring_with(std::size_t capacity, const std::vector<Segment>& segments) {
  PcmRingBuffer ring(capacity);
  for (const auto& s : segments) {
    std::vector<float> x(s.count);
    for (std::size_t i = 0; i < s.count; ++i) x[i] = i % 2 == 0 ? s.amplitude : -s.amplitude;
    ring.append(x.data(), x.size());
  }
  return ring;
}

// Applies a capture-free lambda, passed as a function pointer, to default settings, so each case
// changes only one field.
AcousticPrerollSettings with(void (*change)(AcousticPrerollSettings&)) {
  AcousticPrerollSettings s;
  if (change != nullptr) change(s);
  return s;
}

TEST(AcousticPreroll, WalksBackFromTheTurnStart) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Segment> segments;
    std::int64_t start_back;  // turn start = total - start_back
    double reference;
    AcousticPrerollSettings settings;
    std::int64_t result_back;  // expected result = total - result_back
  };
  // Large enough to hold every case's samples, so nothing is clipped at the oldest end.
  const std::size_t big = 480'000;
  const Case cases[] = {
      // One loud window, eight quiet ones taken into the onset, then the lead: 320 + 2,560 + 2,240.
      {"loud last window after silence", big, {{20'000, 0}, {320, 0.05f}}, 0, 0.01, {}, 5'120},
      {"silence gives the lead", big, {{20'000, 0}}, 0, 0.01, {}, 2'240},
      {"silence with only 1,000 samples held", 1'000, {{5'000, 0}}, 0, 0.01, {}, 1'000},
      {"turn start before the oldest sample", 1'000, {{5'000, 0}}, 2'000, 0.01, {}, 1'000},
      {"turn start inside the ring", big, {{20'000, 0}, {320, 0.05f}, {5'000, 0.05f}}, 5'000, 0.01, {}, 10'120},
      {"lead clipped at the oldest sample", 3'000, {{10'000, 0}, {320, 0.05f}}, 0, 0.01, {}, 3'000},
      {"loud all the way stops at the lookback", big, {{20'000, 0.05f}}, 0, 0.01, {}, 11'200},
      {"runs eight quiet windows apart are joined",
       big,
       {{20'000, 0}, {320, 0.05f}, {2'560, 0}, {320, 0.05f}},
       0,
       0.01,
       {},
       8'000},
      {"runs nine quiet windows apart are not",
       big,
       {{20'000, 0}, {320, 0.05f}, {2'880, 0}, {320, 0.05f}},
       0,
       0.01,
       {},
       5'120},
      {"quiet window first, gap 9 tolerates none",
       big,
       {{20'000, 0}, {320, 0.05f}, {320, 0}},
       0,
       0.01,
       with([](auto& s) { s.gap_ms = 9; }),
       2'240},
      {"quiet window first, gap 10 tolerates one",
       big,
       {{20'000, 0}, {320, 0.05f}, {320, 0}},
       0,
       0.01,
       with([](auto& s) { s.gap_ms = 10; }),
       3'200},
      {"gap 0 after a loud first window",
       big,
       {{20'000, 0}, {320, 0.05f}},
       0,
       0.01,
       with([](auto& s) { s.gap_ms = 0; }),
       2'560},
      {"threshold 0 gives the lead",
       big,
       {{20'000, 0.05f}},
       0,
       0.0,
       with([](auto& s) { s.threshold_floor = 0; }),
       2'240},
      {"lookback 0 gives the lead", big, {{20'000, 0.05f}}, 0, 0.01, with([](auto& s) { s.lookback_ms = 0; }), 2'240},
      // The last window stops at the lookback bound and is measured over its own 160 samples: 0.004
      // reaches the threshold 0.003, which it would miss if divided by 320.
      {"short last window",
       big,
       {{20'000, 0}, {160, 0.004f}, {640, 0}},
       0,
       0.01,
       with([](auto& s) { s.lookback_ms = 50; }),
       800},
      {"below the threshold floor", big, {{20'000, 0}, {320, 0.0029f}}, 0, 0.0, {}, 2'240},
      {"short settings",
       big,
       {{20'000, 0}, {320, 0.05f}},
       0,
       0.01,
       AcousticPrerollSettings{220, 40, 0.3, 0.003, 20},
       320 + 320 + 640},
  };
  // Worked case "turn start inside the ring": the total is 25,320 and the start is 20,320. The
  // loud window 20,000–20,320, eight quiet windows (2,560) and the lead (2,240) give 15,200, which
  // is 10,120 back. Loud samples after the start are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PcmRingBuffer ring = ring_with(c.capacity, c.segments);
    const auto total = static_cast<std::int64_t>(ring.total());
    EXPECT_EQ(find_acoustic_preroll(ring, total - c.start_back, c.reference, c.settings), total - c.result_back);
  }
}

// Range errors cover starts outside [0, total] and durations over 20 minutes. Configuration errors
// cover NaN, negative or infinite levels and settings, and the last case shows the configuration
// is checked before the range.
TEST(AcousticPreroll, RefusesBadInput) {
  const PcmRingBuffer ring = ring_with(1'000, {{2'000, 0.05f}});
  struct Case {
    const char* name;
    std::int64_t start;
    double reference;
    AcousticPrerollSettings settings;
    std::string message;
  };
  const std::string range = "Invalid acoustic preroll range", configuration = "Invalid acoustic preroll configuration";
  const Case cases[] = {
      {"start past the total", 2'001, 0.01, {}, range},
      {"negative start", -1, 0.01, {}, range},
      {"lead over 20 minutes", 2'000, 0.01, with([](auto& s) { s.lead_ms = 1'200'001; }), range},
      {"lookback over 20 minutes", 2'000, 0.01, with([](auto& s) { s.lookback_ms = 1'200'001; }), range},
      {"gap over 20 minutes", 2'000, 0.01, with([](auto& s) { s.gap_ms = 1'200'001; }), range},
      {"NaN reference level", 2'000, kNaN, {}, configuration},
      {"negative reference level", 2'000, -0.01, {}, configuration},
      {"infinite lookback", 2'000, 0.01, with([](auto& s) { s.lookback_ms = kInf; }), configuration},
      {"NaN relative threshold", 2'000, 0.01, with([](auto& s) { s.relative_threshold = kNaN; }), configuration},
      {"negative floor", 2'000, 0.01, with([](auto& s) { s.threshold_floor = -1; }), configuration},
      {"configuration is checked first", -1, kNaN, {}, configuration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      find_acoustic_preroll(ring, c.start, c.reference, c.settings);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The limits themselves are accepted.
  EXPECT_EQ(find_acoustic_preroll(ring, 2'000, 0.01, with([](auto& s) { s.lead_ms = 1'200'000; })), 1'000);
  // Start 0 is older than the oldest held sample and yields that sample.
  EXPECT_EQ(find_acoustic_preroll(ring, 0, 0.01, {}), 1'000);
}

// A spoken sentence after a second of silence: the turn opens at its first loud 20 ms frame, and the
// pre-roll reaches back past the quieter start of the speech.
TEST(AcousticPreroll, SpokenSentenceKeepsItsOnset) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty()) << "the set-up writes speech-en-*.wav into the test models folder";
  constexpr double kReference = 0.05;
  const double threshold = 0.3 * kReference;
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    PcmRingBuffer ring(480'000);
    const std::vector<float> silence(16'000, 0.0f);
    ring.append(silence.data(), silence.size());
    ring.append(clip.samples.data(), clip.samples.size());

    // The turn start is the first 320-sample frame of the clip whose RMS reaches the reference,
    // offset by the 16,000 samples of silence.
    std::int64_t start = -1;
    for (std::size_t f = 0; (f + 1) * 320 <= clip.samples.size(); ++f) {
      if (rms(clip.samples.data() + f * 320, 320) >= kReference) {
        start = 16'000 + static_cast<std::int64_t>(f * 320);
        break;
      }
    }
    // Being past 16,000 means the clip's first frame was quieter than the reference, so there is
    // an onset to recover.
    ASSERT_GT(start, 16'000);
    const std::int64_t result = find_acoustic_preroll(ring, start, kReference, {});

    // The earliest window of the turn start's grid within the lookback that reaches the threshold.
    std::int64_t earliest_loud = start;
    for (std::int64_t w = start - 320; w >= start - 11'200; w -= 320) {
      // clamp_range can return a view split in two where the ring wraps, so both parts are joined
      // before measuring.
      const RingView v = ring.clamp_range(static_cast<double>(w), static_cast<double>(w + 320));
      std::vector<float> window(v.first, v.first + v.first_size);
      window.insert(window.end(), v.second, v.second + v.second_size);
      if (rms(window.data(), window.size()) >= threshold) earliest_loud = w;
    }
    // The result lies at least the lead before the start, strictly before the earliest loud
    // window, and no further back than the lookback.
    EXPECT_LE(result, start - 2'240);
    EXPECT_LT(result, earliest_loud);
    EXPECT_GE(result, start - 11'200);
  }
}

}  // namespace
}  // namespace pimlet::audio
