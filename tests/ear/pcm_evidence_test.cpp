/*
 * Checks audio::pcm_evidence, which measures PCM given as up to two spans, as a ring buffer hands
 * them out, against a loudness threshold and a floor. Synthetic tones and seeded noise pin the
 * per-frame counts. A wrapped ring checks that two spans measure exactly like one copied signal,
 * and recorded speech checks the counts against real voices. The last tests fix the input checks,
 * the order they run in, and the 20-minute size limit. The frame arithmetic below follows from
 * 320-sample frames and 16 samples per millisecond, so one frame spans 20 ms.
 */
#include "ear/pcm/pcm_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/pcm/pcm_ring_buffer.h"
#include "tests/support/wav_file.h"

namespace pimlet {
namespace {

// Period is in samples: at period 40 a 320-sample frame holds 8 whole cycles, and at period 160
// only 2.
std::vector<float> tone(std::size_t n, double period, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / period));
  }
  return out;
}

std::vector<float> noise(std::size_t n, float amplitude) {
  // The seed is fixed, so every call with the same length yields the same samples, run after run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& x : out) x = u(rng);
  return out;
}

PcmEvidence measure(const std::vector<float>& x, double threshold, bool detailed) {
  // One contiguous buffer: no second span, a floor of 0.001, and only the threshold and mode
  // chosen by the caller.
  return audio::pcm_evidence(x.data(), x.size(), nullptr, 0, threshold, 0.001, detailed);
}

TEST(PcmEvidence, NoSamplesReportTheFloor) {
  // With nothing to measure, both peaks fall back to the floor rather than 0, and the threshold
  // comes back unchanged.
  const PcmEvidence e = audio::pcm_evidence(nullptr, 0, nullptr, 0, 0.02, 0.004, true);
  EXPECT_EQ(e.samples, 0U);
  EXPECT_EQ(e.peak_rms, 0.004);
  EXPECT_EQ(e.active_peak_rms, 0.004);
  EXPECT_EQ(e.threshold, 0.02);
  EXPECT_EQ(e.active_frames, 0U);
  EXPECT_EQ(e.speechlike_frames, 0U);
  EXPECT_EQ(e.active_span_ms, 0.0);
}

TEST(PcmEvidence, ShortLastFrameAndPlainMode) {
  // 320 quiet samples, then 10 loud ones: the short second frame alone is active.
  std::vector<float> x(330, 0.001F);
  for (std::size_t i = 320; i < 330; ++i) x[i] = (i % 2 == 0) ? 0.5F : -0.5F;
  // Plain mode still reports the sample count and both peaks, but leaves the frame counts, the
  // span and the zero-crossing rate at zero.
  const PcmEvidence plain = measure(x, 0.1, false);
  EXPECT_EQ(plain.samples, 330U);
  EXPECT_NEAR(plain.peak_rms, 0.5, 1e-9);
  EXPECT_NEAR(plain.active_peak_rms, 0.5, 1e-9);
  EXPECT_EQ(plain.active_frames, 0U);
  EXPECT_EQ(plain.active_span_ms, 0.0);
  EXPECT_EQ(plain.max_zcr, 0.0);

  // Detailed mode counts the 10-sample tail as a frame and credits it a full 20 ms of span.
  const PcmEvidence detailed = measure(x, 0.1, true);
  EXPECT_EQ(detailed.active_frames, 1U);
  EXPECT_EQ(detailed.active_span_ms, 20.0);
  EXPECT_NEAR(detailed.max_zcr, 0.9, 1e-12);  // 9 crossings over 10 samples
}

TEST(PcmEvidence, ClassifiesTonesAndNoise) {
  // 3200 samples make ten 320-sample frames, all well above the 0.01 threshold at amplitude 0.3,
  // so the span is 10 × 20 = 200 ms.
  const PcmEvidence t = measure(tone(3200, 40.0, 0.3F), 0.01, true);
  EXPECT_EQ(t.active_frames, 10U);
  EXPECT_EQ(t.voiced_frames, 10U);
  EXPECT_EQ(t.tonal_frames, 10U);
  EXPECT_EQ(t.noisy_frames, 0U);
  EXPECT_EQ(t.speechlike_frames, 10U);
  EXPECT_NEAR(t.max_periodicity, std::sqrt(280.0 / 320.0), 0.01);  // about 0.935 at lag 40
  EXPECT_EQ(t.active_span_ms, 200.0);

  // A 100 Hz hum crosses zero too rarely to be voiced.
  const PcmEvidence hum = measure(tone(3200, 160.0, 0.3F), 0.01, true);
  EXPECT_EQ(hum.voiced_frames, 0U);
  EXPECT_EQ(hum.hum_frames, 10U);

  // Noise is active and speechlike but not voiced, and its zero-crossing rate sits near one half.
  const PcmEvidence n = measure(noise(3200, 0.3F), 0.01, true);
  EXPECT_EQ(n.active_frames, 10U);
  EXPECT_EQ(n.voiced_frames, 0U);
  EXPECT_EQ(n.noisy_frames, 10U);
  EXPECT_EQ(n.speechlike_frames, 10U);
  EXPECT_LT(n.max_periodicity, 0.45);
  EXPECT_NEAR(n.max_zcr, 0.5, 0.1);

  // Silence around a burst: the span runs from the first to the last active frame.
  std::vector<float> gap(320 * 10, 0.0F);
  const auto burst = tone(320, 40.0, 0.3F);
  std::copy(burst.begin(), burst.end(), gap.begin() + 320 * 2);
  std::copy(burst.begin(), burst.end(), gap.begin() + 320 * 6);
  // The bursts fill frames 2 and 6, so the span runs from the start of frame 2 to the end of frame
  // 6: 5 frames × 20 ms = 100 ms, though only 2 frames are active.
  const PcmEvidence g = measure(gap, 0.01, true);
  EXPECT_EQ(g.active_frames, 2U);
  EXPECT_EQ(g.active_span_ms, 100.0);
}

TEST(PcmEvidence, WrappedRingMeasuresLikeOneSignal) {
  // Frames straddle the wrap at every offset kind: inside a batch, at a batch end, in a short tail.
  const auto signal = noise(10'000, 0.2F);
  // Each ring keeps the last capacity samples of the 10,000 appended, so the oldest kept sample is
  // at 10,000 − capacity and the view wraps inside the buffer.
  for (const std::size_t capacity : {std::size_t{6000}, std::size_t{5313}, std::size_t{5120}}) {
    SCOPED_TRACE(capacity);
    audio::PcmRingBuffer ring(capacity);
    ring.append(signal.data(), 7'000);
    ring.append(signal.data() + 7'000, 3'000);
    const double start = static_cast<double>(10'000 - capacity);
    const audio::RingView v = ring.clamp_range(start, 10'000.0);
    // Without a second span the split path would not run at all.
    ASSERT_GT(v.second_size, 0U);
    const PcmEvidence split = audio::pcm_evidence(v.first, v.first_size, v.second, v.second_size, 0.05, 0.001, true);
    // The same samples copied flat; the split measurement must equal this one exactly, not just
    // nearly.
    const std::vector<float> flat(signal.end() - static_cast<std::ptrdiff_t>(capacity), signal.end());
    const PcmEvidence whole = measure(flat, 0.05, true);
    EXPECT_EQ(split.samples, whole.samples);
    EXPECT_EQ(split.peak_rms, whole.peak_rms);
    EXPECT_EQ(split.active_frames, whole.active_frames);
    EXPECT_EQ(split.noisy_frames, whole.noisy_frames);
    EXPECT_EQ(split.active_span_ms, whole.active_span_ms);
    EXPECT_EQ(split.max_zcr, whole.max_zcr);
  }
}

TEST(PcmEvidence, SpokenSentenceIsVoicedOverItsLength) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    const PcmEvidence e = measure(clip.samples, 0.01, true);
    // At 16 samples per millisecond, this turns the clip length into ms.
    const double length_ms = static_cast<double>(clip.samples.size()) / 16.0;
    EXPECT_GT(e.voiced_frames, e.active_frames / 4);
    EXPECT_GT(e.speechlike_frames, e.active_frames / 2);
    // The span must cover over 70% of the clip, and may exceed the clip by at most one 20 ms
    // frame, which allows for a short last frame counted whole.
    EXPECT_GT(e.active_span_ms, length_ms * 0.7);
    EXPECT_LE(e.active_span_ms, length_ms + 20.0);
  }
}

TEST(PcmEvidence, RejectsBadInputWhole) {
  const float one = 0.0F;
  const float bad[3] = {0.0F, std::numeric_limits<float>::quiet_NaN(), 0.0F};
  struct Case {
    const char* name;
    const float* first;
    std::size_t first_count;
    const float* second;
    std::size_t second_count;
    double threshold;
    double floor;
    const char* message;
  };
  // Each case names the first check it must fail. In "null first" the count is under the limit, so
  // the pointer check is reached. In "first too long" the pointer is also null, yet the length
  // message wins, so the length is judged before the pointer. The pointer is judged before the
  // threshold, and the samples last. 19,200,000 is 20 minutes × 60 s × 16,000 samples per second.
  const Case cases[] = {
      {"first too long", nullptr, 19'200'001, nullptr, 0, 0.01, 0.0, "PCM evidence exceeds 20 minutes"},
      {"sum too long", nullptr, 19'200'000, &one, 1, 0.01, 0.0, "PCM evidence exceeds 20 minutes"},
      {"second too long", &one, 1, nullptr, 19'200'000, 0.01, 0.0, "PCM evidence exceeds 20 minutes"},
      {"null first", nullptr, 4, nullptr, 0, 0.01, 0.0, "Missing PCM evidence buffer"},
      {"null second", &one, 1, nullptr, 1, 0.01, 0.0, "Missing PCM evidence buffer"},
      {"negative threshold", &one, 1, nullptr, 0, -0.01, 0.0, "Invalid evidence threshold/peak"},
      {"nan floor", &one, 1, nullptr, 0, 0.01, std::nan(""), "Invalid evidence threshold/peak"},
      {"infinite threshold", &one, 1, nullptr, 0, INFINITY, 0.0, "Invalid evidence threshold/peak"},
      {"nan sample", bad, 3, nullptr, 0, 0.01, 0.0, "Nonfinite PCM evidence"},
      {"nan in second span", &one, 1, bad, 3, 0.01, 0.0, "Nonfinite PCM evidence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      audio::pcm_evidence(c.first, c.first_count, c.second, c.second_count, c.threshold, c.floor, true);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      // Only the message is compared here; the exception types are pinned separately below.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Plain mode runs the same checks: the limit raises std::length_error and a nonfinite sample
  // raises std::invalid_argument.
  EXPECT_THROW(audio::pcm_evidence(nullptr, 19'200'001, nullptr, 0, 0.01, 0.0, false), std::length_error);
  EXPECT_THROW(audio::pcm_evidence(bad, 3, nullptr, 0, 0.01, 0.0, false), std::invalid_argument);
}

TEST(PcmEvidence, TwentyMinutesAreMeasured) {
  const std::vector<float> x(19'200'000, 0.0F);
  // Exactly 19,200,000 samples pass, in either span alone; one more, split across the two spans,
  // throws.
  EXPECT_EQ(audio::pcm_evidence(x.data(), x.size(), nullptr, 0, 0.01, 0.0, false).samples, 19'200'000U);
  EXPECT_EQ(audio::pcm_evidence(nullptr, 0, x.data(), x.size(), 0.01, 0.0, false).samples, 19'200'000U);
  EXPECT_THROW(audio::pcm_evidence(x.data(), x.size(), x.data(), 1, 0.01, 0.0, false), std::length_error);
}

}  // namespace
}  // namespace pimlet
