/*
 * Tests how a voice turn scores an endpoint, when the endpoint step delivers it, and how drops and
 * cancellation change the turn and commit state. endpoint_score turns a score input and the
 * stitched transcript into a reason name, a close delay in milliseconds and a confirmed flag; the
 * table pins each probability and speech-length bound from both sides. endpoint first reports a
 * candidate event, then, once the close delay has passed, delivers the endpoint and records its
 * timing, and it refuses mismatched turns, non-finite times, missing sinks and a poisoned commit.
 */
#include "voice/turn/endpoint_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/turn/utterance_ending.h"
#include "tests/support/voice_turn_rig.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

using test::VoiceTurnRig;

// The table relies on kFinished looking complete and kOpen ending open; the test asserts both
// before using them.
constexpr const char* kFinished = "I would like a cup of tea, please.";
constexpr const char* kOpen = "I would like to go to the";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a score for turn 3 and pause 5, matching open_pause(3, 5, ...) below, with true in its
// third field; pause lets a case point at an earlier pause, which scores pending.
EndpointScoreInput scored(double p, double speech_ms, std::uint64_t scores, std::uint64_t pause = 5) {
  return {3, pause, true, p, speech_ms, scores};
}

TEST(EndpointDecision, ReasonsAndCloseDelays) {
  ASSERT_TRUE(classify_utterance_ending(kFinished).looks_complete());
  ASSERT_TRUE(classify_utterance_ending(kOpen).ends_open());
  // With two scores the delay falls as speech grows: 312 ms at 520 ms of speech, 240 at 575, 130
  // at 675, 90 at 720, and 80 from 740 on, still 80 at 5,000. Probability 0.97 and up is certain
  // and 0.93 up to 0.9699 near_certain, both at 720 ms. With a single score, 0.85 and up is
  // confident and 0.31 to 0.8499 uncertain, and the 0.3 case is low_confidence at 560 ms. Open
  // text is 1,000 ms even at 1.0, and confirmed follows the score count.
  const struct {
    const char* name;
    const char* text;
    EndpointScoreInput score;
    const char* reason;
    double delay;
    bool confirmed;
  } cases[] = {
      {"open ending even at 1.0", kOpen, scored(1.0, 900, 2), "open_text", 1'000, true},
      {"one score of 0.99, 800 ms", kFinished, scored(0.99, 800, 1), "confident", 140, false},
      {"certain at 520 ms", kFinished, scored(0.98, 520, 2), "certain", 312, true},
      {"certain at 575 ms", kFinished, scored(0.97, 575, 2), "certain", 240, true},
      {"certain at 675 ms", kFinished, scored(0.99, 675, 2), "certain", 130, true},
      {"certain at 720 ms", kFinished, scored(0.99, 720, 2), "certain", 90, true},
      {"near certain at 720 ms", kFinished, scored(0.95, 720, 2), "near_certain", 100, true},
      {"certain at 740 ms", kFinished, scored(0.99, 740, 2), "certain", 80, true},
      {"certain far beyond", kFinished, scored(0.99, 5'000, 3), "certain", 80, true},
      {"confirmed 0.95 with 400 ms", kFinished, scored(0.95, 400, 2), "pending", 320, true},
      // Each fixed probability bound, from each side.
      {"confirmed 0.97 at 720 ms", kFinished, scored(0.97, 720, 2), "certain", 90, true},
      {"confirmed 0.9699 at 720 ms", kFinished, scored(0.9699, 720, 2), "near_certain", 100, true},
      {"confirmed 0.93 at 720 ms", kFinished, scored(0.93, 720, 2), "near_certain", 100, true},
      {"confirmed 0.9299 at 720 ms", kFinished, scored(0.9299, 720, 2), "confident", 140, true},
      {"one score of 0.85, 900 ms", kFinished, scored(0.85, 900, 1), "confident", 140, false},
      {"one score of 0.8499, 900 ms", kFinished, scored(0.8499, 900, 1), "uncertain", 320, false},
      {"0.3 with long speech", kFinished, scored(0.3, 900, 1), "low_confidence", 560, false},
      {"0.31 with long speech", kFinished, scored(0.31, 900, 1), "uncertain", 320, false},
      {"short speech, one score", kFinished, scored(0.99, 300, 1), "pending", 320, false},
      {"no score yet", kFinished, {3, 5, false, kNaN, kNaN, 0}, "pending", 320, false},
      {"a score of the previous pause", kFinished, scored(0.99, 900, 2, 4), "pending", 320, false},
      {"no words", "   ", scored(0.99, 900, 2), "pending", 320, true},
  };
  // One rig serves every case; each case only replaces the stitched text before scoring.
  VoiceTurnRig rig;
  rig.open_pause(3, 5, 1'000);
  const VoiceLoopConfig settings;
  for (const auto& c : cases) {
    rig.turn.asr_state.stitched.text = c.text;
    const EndpointScore s = rig.turn.endpoint_score(c.score, settings);
    EXPECT_EQ(kEndpointReasons[s.reason], c.reason) << c.name;
    EXPECT_EQ(s.close_delay_ms, c.delay) << c.name;
    EXPECT_EQ(s.confirmed, c.confirmed) << c.name;
  }
}

TEST(EndpointDecision, Refusals) {
  VoiceTurnRig rig;
  rig.open_pause(3, 5, 1'000);
  VoiceLoopConfig settings;
  const auto score = scored(0.9, 900, 2);
  const struct {
    const char* name;
    std::function<void(VoiceTurnRig&, VoiceLoopConfig&, EndpointScoreInput&)> edit;
    const char* message;
  } cases[] = {
      {"no confirmations", [](auto&, auto& s, auto&) { s.confirmations = 0; },
       "Endpoint confirmation count must be positive"},
      {"negative confirmations", [](auto&, auto& s, auto&) { s.confirmations = -1; },
       "Endpoint confirmation count must be positive"},
      {"another turn's score", [](auto&, auto&, auto& in) { in.turn = 2; }, "Endpoint score lifecycle does not match"},
      {"no turn", [](auto& r, auto&, auto&) { r.turn.turn_active = false; }, "Endpoint score lifecycle does not match"},
      {"poisoned", [](auto& r, auto&, auto&) { r.turn.asr_state.poisoned = true; }, "ASR result state requires reset"},
      {"64 KiB and one byte", [](auto& r, auto&, auto&) { r.turn.asr_state.stitched.text.assign(65'537, 'a'); },
       "Endpoint transcript exceeds 64 KiB"},
  };
  // Each case edits a fresh rig, settings and input copy, and the error text shows which check
  // fired.
  for (const auto& c : cases) {
    VoiceTurnRig r;
    r.open_pause(3, 5, 1'000);
    VoiceLoopConfig s;
    EndpointScoreInput in = score;
    c.edit(r, s, in);
    try {
      r.turn.endpoint_score(in, s);
      ADD_FAILURE() << c.name << ": decided";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // 65,536 bytes is accepted, one under the refused 65,537.
  rig.turn.asr_state.stitched.text.assign(65'536, 'a');
  EXPECT_NO_THROW(rig.turn.endpoint_score(score, settings));
}

TEST(EndpointDecision, EndpointStep) {
  VoiceTurnRig rig;
  rig.open_pause(3, 5, 1'000);
  rig.turn.asr_state.stitched.text = kFinished;
  const VoiceLoopConfig settings;
  CloseTimingInput close;
  close.asr_pause_ms = 120;
  std::vector<EndpointEvent> events;
  std::vector<std::string> texts;
  auto sink = [&](const EndpointEvent& e) {
    events.push_back(e);
    texts.emplace_back(e.text);
  };
  const auto score = scored(0.99, 800, 1);  // confident: 140 ms

  // reason starts at 99 so the test can see that it stays untouched until the endpoint is
  // delivered.
  std::uint32_t reason = 99;
  // At 1,100 the 140 ms delay has not passed: one kind-0 event carrying the transcript, return 0,
  // and nothing endpointed.
  EXPECT_EQ(rig.turn.endpoint(rig.commit, rig.windows, close, score, settings, 1'100, sink, &reason), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 0u);
  EXPECT_EQ(events[0].time, 1'100.0);
  EXPECT_EQ(texts[0], kFinished);
  EXPECT_EQ(reason, 99u);
  EXPECT_FALSE(rig.windows.endpointed);

  // 1,140 is 140 ms after the 1,000 given to open_pause: the call returns 3 and adds two events,
  // the second kind 1 with an empty reason; close timing and endpoint_ms record 1,140 and the 140
  // ms delay, and reason names confident.
  EXPECT_EQ(rig.turn.endpoint(rig.commit, rig.windows, close, score, settings, 1'140, sink, &reason), 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, 1u);
  EXPECT_EQ(events[2].turn, 3u);
  EXPECT_TRUE(events[2].reason.empty());
  EXPECT_EQ(kEndpointReasons[reason], "confident");
  EXPECT_TRUE(rig.windows.endpointed);
  EXPECT_EQ(close.endpoint_at, 1'140.0);
  EXPECT_EQ(close.close_delay_ms, 140.0);
  EXPECT_EQ(rig.turn.asr_state.endpoint_ms, 1'140.0);
  // Once endpointed, later calls return 1 and deliver nothing.
  EXPECT_EQ(rig.turn.endpoint(rig.commit, rig.windows, close, score, settings, 1'200, sink, &reason), 1);
  EXPECT_EQ(events.size(), 3u) << "a second call delivers nothing";

  // A pending request: reached, and the request's completion ends the turn.
  VoiceTurnRig waiting;
  waiting.open_pause(3, 5, 1'000);
  waiting.turn.asr_state.stitched.text = kFinished;
  waiting.turn.asr_state.has_pending = true;
  // With a request pending the step returns 2 instead of 3.
  EXPECT_EQ(waiting.turn.endpoint(waiting.commit, waiting.windows, close, score, settings, 2'000, sink), 2);

  // Speaking, or nothing open: nothing at all.
  VoiceTurnRig speaking;
  speaking.open_pause(3, 5, 0);
  EXPECT_EQ(speaking.turn.endpoint(speaking.commit, speaking.windows, close, score, settings, 2'000, sink), 0);
  // Saves the count so the refused calls below can be checked against it.
  const std::size_t seen = events.size();

  VoiceTurnRig bad;
  bad.open_pause(3, 5, 1'000);
  // A NaN time and a null sink both throw invalid_argument before any event; the valid call after
  // them still emits its one first event.
  EXPECT_THROW(bad.turn.endpoint(bad.commit, bad.windows, close, score, settings, kNaN, sink), std::invalid_argument);
  EXPECT_THROW(bad.turn.endpoint(bad.commit, bad.windows, close, score, settings, 1'100, nullptr),
               std::invalid_argument);
  EXPECT_EQ(bad.turn.endpoint(bad.commit, bad.windows, close, score, settings, 1'100, sink), 0);
  EXPECT_EQ(events.size(), seen + 1) << "the refused calls delivered nothing";
  // A score for turn 4 against turn 3 throws logic_error from endpoint itself.
  auto other = score;
  other.turn = 4;
  try {
    bad.turn.endpoint(bad.commit, bad.windows, close, other, settings, 1'100, sink);
    ADD_FAILURE() << "another turn's score";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Endpoint lifecycle does not match");
  }
  // A throwing sink poisons the commit state; every later step refuses.
  auto throwing = [](const EndpointEvent&) { throw std::runtime_error("page gone"); };
  EXPECT_THROW(bad.turn.endpoint(bad.commit, bad.windows, close, score, settings, 1'100, throwing), std::runtime_error);
  // The throw leaves the commit poisoned, and the next call refuses with logic_error even with a
  // working sink.
  EXPECT_TRUE(bad.commit.poisoned);
  try {
    bad.turn.endpoint(bad.commit, bad.windows, close, score, settings, 1'100, sink);
    ADD_FAILURE() << "poisoned";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Turn requires delivery completion or reset");
  }
}

TEST(EndpointDecision, DropAndCancel) {
  VoiceTurnRig rig;
  rig.open_pause(3, 5, 1'000);
  std::vector<CommitEvent> events;
  std::vector<std::string> reasons;
  EndpointTickCallbacks callbacks;
  callbacks.clock = [] { return 4'321.0; };
  callbacks.on_commit = [&](const CommitEvent& e) {
    events.push_back(e);
    reasons.emplace_back(e.reason);
  };
  EndpointTickCallbacks no_clock = callbacks;
  no_clock.clock = nullptr;
  // deliver_drop needs a clock: without one it throws and the turn stays open.
  EXPECT_THROW(rig.commit.deliver_drop("empty_asr", no_clock), std::invalid_argument);
  EXPECT_TRUE(rig.commit.open);
  // A drop closes the turn with one kind-2 event on turn 3, timed by the clock (4,321) and
  // carrying the given reason.
  ASSERT_TRUE(rig.commit.deliver_drop("empty_asr", callbacks));
  EXPECT_FALSE(rig.commit.open);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 2u);
  EXPECT_EQ(events[0].turn, 3u);
  EXPECT_EQ(events[0].at, 4'321.0);
  EXPECT_EQ(reasons[0], "empty_asr");
  // A drop on a closed turn returns false; once poisoned it throws instead.
  EXPECT_FALSE(rig.commit.deliver_drop("again", callbacks));
  rig.commit.poisoned = true;
  EXPECT_THROW(rig.commit.deliver_drop("x", callbacks), std::logic_error);

  // cancel_pending always clears in_flight, but it clears the pending request only when its
  // identity matches in_flight_identity: 7 against 7 clears it, 8 against 7 keeps it.
  rig.turn.in_flight = true;
  rig.turn.in_flight_identity = 7;
  rig.turn.asr_state.has_pending = true;
  rig.turn.asr_state.pending.identity = 7;
  rig.turn.cancel_pending();
  EXPECT_FALSE(rig.turn.in_flight);
  EXPECT_FALSE(rig.turn.asr_state.has_pending);
  rig.turn.in_flight = true;
  rig.turn.asr_state.has_pending = true;
  rig.turn.asr_state.pending.identity = 8;
  rig.turn.cancel_pending();
  EXPECT_FALSE(rig.turn.in_flight);
  EXPECT_TRUE(rig.turn.asr_state.has_pending) << "another request stays";
}

}  // namespace
}  // namespace pimlet
