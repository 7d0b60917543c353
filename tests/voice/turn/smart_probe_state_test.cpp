/*
 * Drives a turn's smart-turn probe state through capture, score delivery and error delivery, and
 * checks what each step records and refuses. A capture takes the turn's range from the rig's
 * windows and ring, pads it with silence, and marks a probe in flight. deliver_score and
 * deliver_error answer that probe by its key and reach the rig's sinks and clock through the
 * callbacks. Each pause allows at most max_probes probes, and speech or a new pause makes earlier
 * answers stale. Refusals leave nothing in flight, while a throwing sink poisons the commit state
 * until the next turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/voice_turn_rig.h"
#include "tests/support/wav_file.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

using test::VoiceTurnRig;

std::vector<float> level(std::size_t n, float v) { return std::vector<float>(n, v); }

// Fixes worker, inference and model values so that events can be checked field by field;
// inference_speech_ms mirrors speech_ms.
SmartScore score_of(double p, double speech_ms = 400) {
  SmartScore s;
  s.probability = p;
  s.speech_ms = speech_ms;
  s.worker_ms = 12.5;
  s.inference_ms = 10.0;
  s.inference_speech_ms = speech_ms;
  s.model = "smart-turn";
  return s;
}

// Two seconds of speech and half a second of silence in turn 3, pause 5, silent since 9,900 ms.
void speech_then_pause(VoiceTurnRig& rig) {
  // 32,000 loud samples are two seconds, so the ring runs at 16,000 samples per second and 8,000
  // silent samples are half a second.
  rig.append(level(32'000, 0.3f));
  rig.append(level(8'000, 0.0f));
  rig.windows.start_sample = 0;
  // Probe ranges end 2,400 samples (150 ms) after this last loud sample, at 34,400.
  rig.windows.last_loud_sample = 32'000;
  rig.open_pause(3, 5, 9'900);
}

// Passes the rig's turn, commit state, windows, pool and ring through unchanged; max_probes
// defaults to two per pause and gap to 80 ms, the limits the tests count against.
SmartProbe capture(VoiceTurnRig& rig, double silence, std::uint64_t max_probes = 2, double gap = 80) {
  return rig.turn.probes.capture(rig.turn, rig.commit, rig.windows, rig.pool, rig.ring, silence, rig.now, max_probes,
                                 gap);
}

TEST(SmartProbeState, ScoresOfOnePause) {
  VoiceTurnRig rig;
  speech_then_pause(rig);
  // 40.4 ms of silence comes back as a request silence of 40.0, and the range runs from
  // start_sample 0 to the last loud sample plus 2,400 (34,400).
  SmartProbe first = capture(rig, 40.4);
  ASSERT_EQ(first.status, 2u);
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.turn, 3u);
  EXPECT_EQ(first.pause_identity, 5u);
  EXPECT_EQ(first.request_silence, 40.0);
  EXPECT_EQ(first.start, 0);
  EXPECT_EQ(first.end, 34'400);
  ASSERT_TRUE(first.audio);
  EXPECT_EQ(first.audio->size(), 36'800u) << "the range, then 150 ms of silence";
  // While the first probe is unanswered, a new capture returns status 0 without throwing.
  EXPECT_EQ(capture(rig, 60).status, 0u) << "a probe in flight";

  // The capture ran while the clock stood at 10,000, so delivering at 10,030 gives the 30 ms rtt
  // checked below.
  rig.now = 10'030;
  auto c = rig.callbacks();
  ASSERT_TRUE(rig.turn.probes.deliver_score(rig.turn, probe_key(first), rig.commit, score_of(0.98), c));
  EXPECT_FALSE(rig.turn.probes.deliver_score(rig.turn, probe_key(first), rig.commit, score_of(0.5), c))
      << "answered already";
  // Releases the test's hold on the first probe's audio before the next capture.
  first.audio.reset();

  // With the default 80 ms gap, a second probe is refused at 60 ms of silence and granted at 80.
  EXPECT_EQ(capture(rig, 60).status, 0u) << "60 ms of silence after a score";
  SmartProbe second = capture(rig, 80);
  ASSERT_EQ(second.status, 2u) << "80 ms";
  EXPECT_EQ(second.index, 2u);
  EXPECT_GT(second.probe_id, first.probe_id);
  ASSERT_TRUE(rig.turn.probes.deliver_score(rig.turn, probe_key(second), rig.commit, score_of(0.95), c));
  // max_probes is 2, so no third probe is captured even after 500 ms of silence.
  EXPECT_EQ(capture(rig, 500).status, 0u) << "two scores per pause";

  ASSERT_EQ(rig.scores.size(), 2u);
  const SmartScoreEvent& e1 = rig.scores[0].event;
  EXPECT_EQ(e1.turn, 3u);
  EXPECT_EQ(e1.p_complete, 0.98);
  EXPECT_EQ(e1.effective, 0.98);
  EXPECT_EQ(e1.probe, 1u);
  EXPECT_EQ(e1.probes, 1u);
  // silence_ms is the delivery time minus the pause's silence start: 10,030 − 9,900 = 130.
  EXPECT_EQ(e1.silence_ms, 130.0);
  EXPECT_EQ(e1.request_silence_ms, 40.0);
  EXPECT_EQ(e1.rtt_ms, 30.0);
  EXPECT_EQ(e1.at, 10'030.0);
  EXPECT_EQ(e1.worker_ms, 12.5);
  EXPECT_EQ(rig.scores[0].model, "smart-turn");
  EXPECT_EQ(rig.scores[1].event.effective, 0.95);
  // probes counts this pause's scores so far, so the second event carries 2.
  EXPECT_EQ(rig.scores[1].event.probes, 2u);
  // after_score receives the clock time of each delivery.
  EXPECT_EQ(rig.after, (std::vector<double>{10'030, 10'030}));
  // The pause's lowest probability is the smaller of 0.98 and 0.95.
  EXPECT_EQ(rig.turn.probes.lowest_probability, 0.95);
  // delivering is cleared again once a delivery returns.
  EXPECT_FALSE(rig.commit.delivering);
}

TEST(SmartProbeState, NanScoresAndStaleAnswers) {
  VoiceTurnRig rig;
  speech_then_pause(rig);
  auto c = rig.callbacks();
  SmartProbe probe = capture(rig, 50);
  ASSERT_EQ(probe.status, 2u);
  // A NaN probability with 360 ms of speech and no model name.
  SmartScore nan = score_of(std::numeric_limits<double>::quiet_NaN(), 360);
  nan.model = "";
  // The NaN answer is accepted but not counted: scores stays 0 and lowest_probability stays NaN,
  // while speech_ms and scored_pause are still taken from it.
  ASSERT_TRUE(rig.turn.probes.deliver_score(rig.turn, probe_key(probe), rig.commit, nan, c));
  EXPECT_EQ(rig.turn.probes.scores, 0u);
  EXPECT_TRUE(std::isnan(rig.turn.probes.lowest_probability));
  EXPECT_EQ(rig.turn.probes.speech_ms, 360.0);
  EXPECT_EQ(rig.turn.probes.scored_pause, 5u);
  ASSERT_EQ(rig.scores.size(), 1u);
  // The event carries no p_complete or effective value, and the empty model name is reported as
  // unknown.
  EXPECT_FALSE(rig.scores[0].event.p_complete);
  EXPECT_FALSE(rig.scores[0].event.effective);
  EXPECT_EQ(rig.scores[0].model, "unknown");

  // Asked, then the user spoke again: the answer is dropped, and the next pause starts a new series.
  probe = capture(rig, 100);
  ASSERT_EQ(probe.status, 2u);
  // resume marks the user as speaking again, which makes the probe in flight stale.
  rig.resume();
  EXPECT_FALSE(rig.turn.probes.deliver_score(rig.turn, probe_key(probe), rig.commit, score_of(0.9), c));
  EXPECT_EQ(rig.scores.size(), 1u);
  EXPECT_EQ(capture(rig, 100).status, 0u) << "speaking";
  // A nonzero reference time marks the turn silent again (0 means speaking in the refusal table),
  // so the next capture sees a new pause, identity 6.
  rig.turn.asr_state.reference_ms = 10'500;
  // Drops the old probe's audio but keeps its key, so its stale answer can still be offered below.
  probe.audio.reset();
  const SmartProbe fresh = capture(rig, 40);
  ASSERT_EQ(fresh.status, 2u) << "a new pause restarts the series";
  EXPECT_EQ(fresh.index, 1u);
  EXPECT_EQ(fresh.pause_identity, 6u);
  EXPECT_FALSE(rig.turn.probes.deliver_score(rig.turn, probe_key(probe), rig.commit, score_of(0.9), c))
      << "the old pause's answer";

  // An error is logged once, for the current probe only.
  EXPECT_FALSE(rig.turn.probes.deliver_error(rig.turn, probe_key(probe), rig.commit, "late", c));
  // The stale key's error returned false and logged nothing; the current probe's error is logged
  // and ends that probe.
  EXPECT_TRUE(rig.turn.probes.deliver_error(rig.turn, probe_key(fresh), rig.commit, "model broke", c));
  EXPECT_FALSE(rig.turn.probes.probe_in_flight);
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_EQ(rig.logs[0].first, "model broke");
  // The log entry pairs the message with the rig's clock time.
  EXPECT_EQ(rig.logs[0].second, rig.now);
  EXPECT_EQ(rig.turn.probes.scores, 0u) << "a failure counts no score";
}

TEST(SmartProbeState, LongTurnsKeepTheirLastEightSeconds) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty()) << "run scripts/setup";
  std::vector<float> speech;
  // Repeats the clips until the buffer holds more than nine seconds (144,000 samples), longer than
  // the eight-second window.
  while (speech.size() <= 9 * 16'000)
    for (const auto& clip : clips) speech.insert(speech.end(), clip.samples.begin(), clip.samples.end());
  std::int64_t last_loud = 0;
  // last_loud is the index of the final sample whose magnitude exceeds 0.05.
  for (std::size_t i = 0; i < speech.size(); ++i)
    if (std::fabs(speech[i]) > 0.05f) last_loud = static_cast<std::int64_t>(i);

  // want_start is where the probe should begin: a turn longer than eight seconds is cut to 128,000
  // samples before its end (last loud plus 2,400), while one opened three seconds (48,000 samples)
  // before its last loud sample keeps its own start.
  const struct {
    const char* name;
    std::int64_t start_sample;
    std::int64_t want_start;
  } cases[] = {
      {"longer than 8 s", 0, last_loud + 2'400 - 128'000},
      {"opened 3 s before the end", last_loud - 48'000, last_loud - 48'000},
  };
  for (const auto& c : cases) {
    VoiceTurnRig rig;
    rig.append(speech);
    // One second of silence after the speech means that samples between the end of the speech and
    // the probe's end read as zero, as the check below expects.
    rig.append(level(16'000, 0.0f));
    rig.windows.start_sample = c.start_sample;
    rig.windows.last_loud_sample = last_loud;
    rig.open_pause(1, 2, 9'000);
    const SmartProbe p = capture(rig, 200);
    ASSERT_EQ(p.status, 2u) << c.name;
    EXPECT_EQ(p.start, c.want_start) << c.name;
    EXPECT_EQ(p.end, last_loud + 2'400) << c.name;
    // held is the ring range; the audio appends 2,400 silent samples after it.
    const std::size_t held = static_cast<std::size_t>(p.end - p.start);
    ASSERT_EQ(p.audio->size(), held + 2'400) << c.name;
    const float* a = p.audio->data();
    bool same = true, silent = true;
    for (std::size_t i = 0; i < held; ++i) {
      const std::size_t at = static_cast<std::size_t>(p.start) + i;
      // Positions past the speech fall in the appended silence and must be zero.
      same = same && a[i] == (at < speech.size() ? speech[at] : 0.0f);
    }
    for (std::size_t i = held; i < held + 2'400; ++i) silent = silent && a[i] == 0.0f;
    EXPECT_TRUE(same) << c.name;
    EXPECT_TRUE(silent) << c.name;
  }
}

TEST(SmartProbeState, RefusalsAndNothingToCapture) {
  // Each case alters a fresh rig after speech_then_pause. A null error means capture must return
  // status 0 without throwing; otherwise it must throw exactly that message.
  const struct {
    const char* name;
    std::function<void(VoiceTurnRig&)> setup;
    double silence, now;
    std::uint64_t max_probes;
    const char* error;  // null: status 0
  } cases[] = {
      {"speaking", [](VoiceTurnRig& r) { r.turn.asr_state.reference_ms = 0; }, 50, 10'000, 2, nullptr},
      {"committed turn", [](VoiceTurnRig& r) { r.commit.open = false; }, 50, 10'000, 2, nullptr},
      {"poisoned ASR state", [](VoiceTurnRig& r) { r.turn.asr_state.poisoned = true; }, 50, 10'000, 2,
       "Smart probe lifecycle does not match"},
      {"poisoned commit state", [](VoiceTurnRig& r) { r.commit.poisoned = true; }, 50, 10'000, 2,
       "Smart probe lifecycle does not match"},
      {"no turn yet", [](VoiceTurnRig& r) { r.turn.turn_active = false; }, 50, 10'000, 2,
       "Smart probe lifecycle does not match"},
      {"another turn committing", [](VoiceTurnRig& r) { r.commit.turn = 2; }, 50, 10'000, 2,
       "Smart probe lifecycle does not match"},
      {"NaN silence", [](VoiceTurnRig&) {}, std::nan(""), 10'000, 2, "Invalid smart probe timing/configuration"},
      {"negative time", [](VoiceTurnRig&) {}, 50, -1, 2, "Invalid smart probe timing/configuration"},
      {"no probes allowed", [](VoiceTurnRig&) {}, 50, 10'000, 0, "Invalid smart probe timing/configuration"},
      {"negative start", [](VoiceTurnRig& r) { r.windows.start_sample = -1; }, 50, 10'000, 2,
       "Invalid smart probe capture coordinates"},
      {"last loud past 2^52", [](VoiceTurnRig& r) { r.windows.last_loud_sample = std::int64_t{1} << 52; }, 50,
       10'000, 2, "Invalid smart probe capture coordinates"},
      {"identities used up", [](VoiceTurnRig& r) { r.turn.probes.next_probe_id = ~std::uint64_t{0}; }, 50, 10'000,
       2, "Smart probe identity exhausted"},
  };
  for (const auto& c : cases) {
    VoiceTurnRig rig;
    speech_then_pause(rig);
    c.setup(rig);
    rig.now = c.now;
    try {
      const SmartProbe p = capture(rig, c.silence, c.max_probes);
      EXPECT_EQ(c.error, nullptr) << c.name << ": captured";
      EXPECT_EQ(p.status, 0u) << c.name;
    } catch (const std::exception& e) {
      EXPECT_NE(c.error, nullptr) << c.name << ": " << e.what();
      if (c.error) {
        EXPECT_STREQ(e.what(), c.error) << c.name;
      }
    }
    // Whether the capture is refused quietly or by an exception, no probe may be left in flight.
    EXPECT_FALSE(rig.turn.probes.probe_in_flight) << c.name;
  }

  // Every pool slot held elsewhere: status 1, nothing in flight.
  VoiceTurnRig rig;
  speech_then_pause(rig);
  // Two snapshots taken straight from the pool hold its slots, so the capture finds none and
  // returns status 1 instead of throwing.
  auto held1 = rig.pool.snapshot(rig.ring, 0, 10, 0, nullptr);
  auto held2 = rig.pool.snapshot(rig.ring, 0, 10, 0, nullptr);
  EXPECT_EQ(capture(rig, 50).status, 1u);
  EXPECT_FALSE(rig.turn.probes.probe_in_flight);
}

TEST(SmartProbeState, DeliveryRefusalsAndThrowingSinks) {
  VoiceTurnRig rig;
  speech_then_pause(rig);
  SmartProbe probe = capture(rig, 50);
  // The key is taken once, so every refusal below targets the same in-flight probe.
  const ProbeKey key = probe_key(probe);
  auto c = rig.callbacks();

  // Each copy of the callbacks lacks one sink, and each missing sink is refused with
  // invalid_argument.
  auto no_after = c;
  no_after.after_score = nullptr;
  try {
    rig.turn.probes.deliver_score(rig.turn, key, rig.commit, score_of(0.5), no_after);
    ADD_FAILURE() << "no after_score";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Smart score sinks and clock required");
  }
  auto no_log = c;
  no_log.on_log = nullptr;
  try {
    rig.turn.probes.deliver_error(rig.turn, key, rig.commit, "x", no_log);
    ADD_FAILURE() << "no on_log";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Smart score error sink and clock required");
  }
  // While a delivery is already marked as running, a second one is refused with logic_error.
  rig.commit.delivering = true;
  try {
    rig.turn.probes.deliver_score(rig.turn, key, rig.commit, score_of(0.5), c);
    ADD_FAILURE() << "nested delivery";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Smart score delivery requires reset or completion");
  }
  rig.commit.delivering = false;
  EXPECT_TRUE(rig.turn.probes.probe_in_flight) << "refusals change nothing";

  // A sink that throws poisons the commit state: later operations refuse until the next turn.
  rig.throw_on_score = true;
  // The sink's runtime_error propagates out of deliver_score.
  EXPECT_THROW(rig.turn.probes.deliver_score(rig.turn, key, rig.commit, score_of(0.5), c), std::runtime_error);
  EXPECT_TRUE(rig.commit.poisoned);
  EXPECT_FALSE(rig.commit.delivering);
  // after_score was never reached, because the score sink threw first.
  EXPECT_TRUE(rig.after.empty());
  // Capture and error delivery both refuse with logic_error while the commit state is poisoned.
  EXPECT_THROW(capture(rig, 200), std::logic_error);
  EXPECT_THROW(rig.turn.probes.deliver_error(rig.turn, key, rig.commit, "x", c), std::logic_error);
}

}  // namespace
}  // namespace pimlet
