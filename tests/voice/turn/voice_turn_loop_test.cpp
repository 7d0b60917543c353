/*
 * Tests VoiceTurnLoop frame by frame through VoiceLoopRig, whose frames helper pushes 320-sample
 * frames 20 ms apart at a given RMS and returns the last frame's time. Its lines record each event
 * as text. The tests cover energy onset and the threshold it derives, pause, resume, forced
 * endpoint and reset, and the pre-roll search and echo guard around assistant audio. They also
 * cover the noise floor, the repair of a recent commit, barge-in, and the refusal of bad frames,
 * bad settings, reentrant sink calls and a poisoned loop. Sample counts use 16 samples per
 * millisecond.
 */
#include "voice/turn/voice_turn_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/voice_loop_rig.h"
#include "tests/support/wav_file.h"

namespace pimlet {
namespace {

using test::VoiceLoopRig;

// The lines of the given kinds, in order.
std::vector<std::string> only(const std::vector<std::string>& lines, std::initializer_list<const char*> kinds) {
  // Keeps the lines' order. A line matching two of the prefixes is added once per match.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    for (const char* k : kinds) {
      const std::string prefix = std::string(k);
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
  }
  return out;
}

std::vector<float> noise_frame(std::mt19937& rng, double rms) {
  std::normal_distribution<float> normal(0.0F, static_cast<float>(rms));
  std::vector<float> out(320);
  // Clamped to [-1, 1] because the loop refuses frames with samples beyond it.
  for (float& v : out) v = std::clamp(normal(rng), -1.0F, 1.0F);
  return out;
}

TEST(VoiceTurnLoop, EnergyOnsetOpensOnTheFifthLoudFrame) {
  VoiceLoopRig rig;
  rig.frames(0.1, 4);
  rig.frames(0.0, 1);
  EXPECT_TRUE(rig.opens.empty()) << "four loud frames and a quiet one";
  // The one quiet frame reached the quiet ring, but the four loud ones did not, and none opened a
  // turn.
  EXPECT_EQ(rig.quiet.total(), 320U) << "only the frame that is neither loud nor speech";

  // Samples before the loud run, which is where the turn's first loud frame begins.
  const auto raw_start = static_cast<std::int64_t>(rig.ring.total());
  const double fifth = rig.frames(0.1, 5);
  ASSERT_EQ(rig.opens.size(), 1U);
  const VoiceOpenEvent& open = rig.opens[0];
  EXPECT_EQ(open.kind, 1U);
  EXPECT_EQ(open.turn, 1U);
  // The open is dated at the first loud frame: four frames of 20 ms before the fifth.
  EXPECT_DOUBLE_EQ(open.time, fifth - 80);
  EXPECT_DOUBLE_EQ(open.threshold, 0.012) << "0.0035 + 1.6 x 0.004615 is raised to the minimum";
  // The start reaches back from the first loud frame by the pre-roll, at 16 samples per
  // millisecond.
  EXPECT_EQ(open.start_sample + static_cast<std::int64_t>(open.preroll_ms) * 16, raw_start);
  EXPECT_LE(open.start_sample, raw_start);
  EXPECT_EQ(rig.windows.start_sample, open.start_sample);
  EXPECT_EQ(rig.turn.asr_state.turn_id, "s-turn-1");
  EXPECT_EQ(rig.quiet.total(), 320U) << "speech never reaches the quiet ring";
  EXPECT_TRUE(rig.commit.open);
}

TEST(VoiceTurnLoop, PausesResumesAndTheNextTurn) {
  VoiceLoopRig rig;
  rig.frames(0.1, 5);
  const std::uint64_t identity = rig.turn.asr_state.revision;
  rig.take();

  const double paused_at = rig.frames(0.0, 1);
  rig.frames(0.0, 1);
  // Two silent frames give one pause, and it is dated at the first of them.
  EXPECT_EQ(only(rig.take(), {"pause", "resume"}), std::vector<std::string>{"pause"});
  EXPECT_DOUBLE_EQ(rig.turn.asr_state.reference_ms, paused_at);
  EXPECT_DOUBLE_EQ(*rig.close_input.silence_started_at, paused_at);

  // Five loud frames again: the paused turn resumes, it does not open a new one.
  rig.frames(0.1, 5);
  EXPECT_EQ(only(rig.take(), {"pause", "resume", "open"}), std::vector<std::string>{"resume"});
  // The pause and the resume each advance the revision by one.
  EXPECT_EQ(rig.turn.asr_state.revision, identity + 2);
  EXPECT_EQ(rig.turn.asr_state.reference_ms, 0.0);

  // A forced endpoint; the detector is still in speech, so the next frame opens turn 2 at that frame.
  ASSERT_TRUE(rig.loop->force_endpoint("user_stop", rig.now));
  EXPECT_EQ(only(rig.take(), {"endpoint"}), std::vector<std::string>{"endpoint 1 1 user_stop"});
  const auto frame_start = static_cast<std::int64_t>(rig.ring.total());
  const double t = rig.frames(0.1, 1);
  // The forced endpoint left the detector in speech, so one loud frame both ends the old turn and
  // opens turn 2.
  EXPECT_EQ(only(rig.take(), {"open"}), (std::vector<std::string>{"open 0 1", "open 1 2"}));
  EXPECT_DOUBLE_EQ(rig.opens.back().time, t) << "m = 1";
  EXPECT_EQ(rig.opens.back().start_sample + static_cast<std::int64_t>(rig.opens.back().preroll_ms) * 16, frame_start);

  // A reset while the detector is in speech: the next frame opens turn 3, without a resumed event.
  ASSERT_TRUE(rig.loop->reset_turn("page_reset", rig.now));
  // A reset commits turn 2 with its reason and closes the commit state.
  EXPECT_EQ(only(rig.take(), {"commit"}), std::vector<std::string>{"commit 2 2 page_reset"});
  EXPECT_FALSE(rig.commit.open);
  rig.frames(0.1, 1);
  EXPECT_EQ(only(rig.take(), {"open"}), std::vector<std::string>{"open 1 3"});
  EXPECT_DOUBLE_EQ(rig.opens.back().time, rig.now);
}

TEST(VoiceTurnLoop, PrerollUnderAndAfterTheAssistantsVoice) {
  // Quiet echo of the assistant (below the onset threshold, above the pre-roll level) right before
  // the user speaks.
  const auto run = [](bool assistant_during_echo, bool assistant_during_speech) {
    VoiceLoopRig rig;
    rig.loop->assistant_audio = assistant_during_echo;
    rig.frames(0.006, 50);
    rig.loop->assistant_audio = assistant_during_speech;
    rig.frames(0.1, 5);
    EXPECT_EQ(rig.opens.size(), 1U);
    return std::make_pair(rig.opens.at(0).preroll_ms, rig.loop->turn_facts(rig.now).under_assistant_audio);
  };
  const auto [plain_ms, plain_under] = run(false, false);
  const auto [after_ms, after_under] = run(true, false);
  const auto [during_ms, during_under] = run(true, true);
  EXPECT_GT(plain_ms, 260) << "the ordinary search reaches back into the quiet audio";
  EXPECT_FALSE(plain_under);
  EXPECT_LE(after_ms, 260) << "the echo guard keeps to what the short search finds";
  EXPECT_FALSE(after_under);
  EXPECT_LE(during_ms, 260) << "the 220 ms search under the assistant's voice";
  EXPECT_TRUE(during_under);
}

TEST(VoiceTurnLoop, EchoGuardHoldsTheStartAfterTheAssistant) {
  // The assistant's last frames are loud echo; the user starts right after them. The ordinary search
  // would take the echo as the turn's beginning.
  VoiceLoopRig rig;
  rig.loop->assistant_audio = true;
  rig.frames(0.006, 10);
  rig.loop->assistant_audio = false;
  // The assistant's end is the ring's sample count at the moment assistant audio stopped.
  const std::int64_t assistant_end = rig.loop->assistant_audio_end();
  ASSERT_EQ(assistant_end, static_cast<std::int64_t>(rig.ring.total()));
  rig.frames(0.1, 5);
  ASSERT_EQ(rig.opens.size(), 1U);
  // The start is no earlier than 260 ms before the assistant's end: 220 ms of short search and 40
  // ms more, which is 4,160 samples.
  EXPECT_GE(rig.opens[0].start_sample, assistant_end - 220 * 16 - 40 * 16);
}

TEST(VoiceTurnLoop, EchoGuardClampsTheStart) {
  // 50 frames of quiet echo under the assistant's voice, then `gap` frames of it after the assistant
  // stopped, then the user. The ordinary search takes 700 ms of that audio; the guard ends 120 ms after
  // the assistant; the short search takes 220 ms.
  const struct {
    const char* name;
    int gap;
    double preroll_ms;
  } cases[] = {
      {"right after the assistant: the short search", 0, 220},
      {"the short search reaches the guard exactly", 17, 220},
      {"the short search stops after the guard: the guard", 18, 240},
      {"the ordinary search starts 20 ms before the guard: the guard", 40, 680},
      {"the ordinary search starts at the guard: no clamp", 41, 700},
  };
  // The assistant ends at 1000 ms, so the guard is at 1120 ms. With gap 17 the first loud frame is
  // at 1340 ms, and the 220 ms search reaches 1120 exactly. With gap 18 it is at 1360 ms, so the
  // start is held at the guard and the pre-roll is 240 ms. With gap 40 it is at 1800 ms, and 700
  // ms back is 1100, so the start is clamped to 1120 and the pre-roll is 680 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopRig rig;
    rig.loop->assistant_audio = true;
    rig.frames(0.006, 50);
    rig.loop->assistant_audio = false;
    rig.frames(0.006, c.gap);
    rig.frames(0.1, 5);
    ASSERT_EQ(rig.opens.size(), 1U);
    EXPECT_EQ(rig.opens[0].preroll_ms, c.preroll_ms);
  }
}

TEST(VoiceTurnLoop, NoiseFloorFollowsOnlyClearSilence) {
  // Two seconds of a steady level, then speech: the onset threshold shows whether the floor followed
  // the level. Clear silence is below 0.85 x the threshold (0.0102 at the starting 0.012).
  const struct {
    const char* name;
    double level;
    bool follows;
  } cases[] = {
      {"0.0101 is clear silence", 0.0101, true},
      {"0.0103 is not", 0.0103, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopRig rig;
    // 100 frames are two seconds of the steady level.
    rig.frames(c.level, 100);
    ASSERT_TRUE(rig.opens.empty());
    rig.frames(0.1, 5);
    ASSERT_EQ(rig.opens.size(), 1U);
    if (c.follows) {
      EXPECT_GT(rig.opens[0].threshold, 0.019) << "1.6 x a floor near 0.0101 + 0.0035";
    } else {
      EXPECT_DOUBLE_EQ(rig.opens[0].threshold, 0.012);
    }
  }
}

TEST(VoiceTurnLoop, ARepairReachesBackThreeSecondsAtMost) {
  // Silence, a commit, then speech: the new turn opens 140 ms before its loud frames and, as a repair
  // of the commit, also keeps up to 3 s (48,000 samples) before that start, as far as the ring holds.
  const struct {
    const char* name;
    int silent_frames;
    double commit_age_ms;
    double overlap_ms;  // -1: no repair
  } cases[] = {
      {"the ring holds 2.86 s before the start", 150, 0, 2'860},
      {"the ring holds more than 3 s", 160, 0, 3'000},
      {"a commit 2 s old is not repaired", 160, 2'000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopRig rig;
    rig.frames(0.0, c.silent_frames);
    // The commit's time is set relative to now. At 2 s old it is too old to repair.
    rig.commit.last_commit = LastCommit{0, "I want the red one.", rig.now - c.commit_age_ms};
    rig.frames(0.1, 5);
    ASSERT_FALSE(rig.opens.empty());
    const VoiceOpenEvent& open = rig.opens[0];
    // The pre-roll over zero audio is 140 ms. For example, 150 silent frames are 48,000 samples,
    // so the start is 48,000 - 2,240 = 45,760 samples: 2,860 ms of ring before it. With 160 frames
    // the start is at 48,960, and the 3 s limit of 48,000 samples applies.
    EXPECT_EQ(open.start_sample, c.silent_frames * 320 - 140 * 16);
    if (c.overlap_ms < 0) {
      EXPECT_EQ(rig.opens.size(), 1U);
      EXPECT_FALSE(rig.loop->repair());
      continue;
    }
    ASSERT_EQ(rig.opens.size(), 2U);
    const VoiceOpenEvent& repair = rig.opens[1];
    EXPECT_EQ(repair.kind, 2U);
    EXPECT_EQ(repair.turn, open.turn);
    EXPECT_EQ(repair.start_sample, open.start_sample);
    EXPECT_EQ(repair.repair_overlap_ms, c.overlap_ms);
    ASSERT_NE(repair.repair, nullptr);
    EXPECT_EQ(repair.repair->text, "I want the red one.");
    EXPECT_EQ(repair.repair->reason, 1) << "within the general window";
    ASSERT_TRUE(rig.windows.repair_start);
    // The repair start reaches back by the overlap. In the first case that is 45,760 - 45,760 = 0,
    // the ring's first sample.
    EXPECT_EQ(*rig.windows.repair_start, open.start_sample - static_cast<std::int64_t>(c.overlap_ms) * 16);
  }
}

TEST(VoiceTurnLoop, BargeInNeedsLongLoudSpeechOncePerTurn) {
  const struct {
    const char* name;
    double rms;
    bool assistant;
    std::vector<std::string> expected;
  } cases[] = {
      {"loud over the assistant", 0.1, true, {"barge_in 320"}},
      {"just loud, below 1.15 x threshold", 0.013, true, {}},
      {"1.2 x threshold", 0.0144, true, {"barge_in 320"}},
      {"no assistant audio", 0.1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopRig rig;
    rig.loop->assistant_audio = c.assistant;
    // Fifteen frames are not yet enough for barge-in whatever the level.
    rig.frames(c.rms, 15);
    EXPECT_TRUE(only(rig.lines, {"barge_in"}).empty()) << "11 frames of the turn are 220 ms";
    // With a threshold of 0.012, 1.15 x is 0.0138. So 0.013 never barges in, while 0.0144 does,
    // once, and only while assistant audio plays.
    rig.frames(c.rms, 20);
    EXPECT_EQ(only(rig.take(), {"barge_in"}), c.expected);
  }
}

TEST(VoiceTurnLoop, BargeInWithSileroNeedsItsSpeechResult) {
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty());
  const std::vector<float>& speech = clips[0].samples;

  VoiceLoopRig voice(true);
  voice.loop->assistant_audio = true;
  // At most two seconds of the clip, in whole frames.
  for (std::size_t at = 0; at + 320 <= speech.size() && at < 16'000 * 2; at += 320) {
    std::vector<float> f(speech.begin() + static_cast<std::ptrdiff_t>(at),
                         speech.begin() + static_cast<std::ptrdiff_t>(at + 320));
    voice.frame(f, voice.now + 20);
  }
  EXPECT_EQ(only(voice.lines, {"barge_in"}).size(), 1U) << "espeak-ng speech over the assistant";
  EXPECT_EQ(only(voice.lines, {"voice_confirmed"}).size(), 1U);

  // Loud noise: the energy detector opens a turn but Silero hears no voice.
  VoiceLoopRig noise(true);
  noise.loop->assistant_audio = true;
  // A fixed seed keeps the noise the same on every run.
  std::mt19937 rng(5);
  for (int i = 0; i < 60; ++i) noise.frame(noise_frame(rng, 0.1), noise.now + 20);
  ASSERT_FALSE(noise.opens.empty());
  EXPECT_TRUE(only(noise.lines, {"barge_in", "voice_confirmed"}).empty());
}

TEST(VoiceTurnLoop, MisuseAndStaleInput) {
  VoiceLoopRig rig;
  EXPECT_FALSE(rig.loop->force_endpoint("stop", 10)) << "no open turn";
  rig.commit.last_commit = LastCommit{0, "earlier", 5};
  EXPECT_FALSE(rig.loop->reset_turn("reset", 10));
  // reset_turn returns false with no open turn but still forgets the last commit.
  EXPECT_FALSE(rig.commit.last_commit) << "forgotten even without an open turn";

  rig.frames(0.1, 5);
  rig.take();
  try {
    // A reason must be 1 to 128 bytes long. Both 129 bytes and an empty reason are refused before
    // the turn changes.
    rig.loop->force_endpoint(std::string(129, 'r'), rig.now);
    ADD_FAILURE() << "a 129-byte reason";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid forced endpoint");
  }
  EXPECT_THROW(rig.loop->force_endpoint("", rig.now), std::invalid_argument);
  EXPECT_THROW(rig.loop->reset_turn(std::string(129, 'r'), rig.now), std::invalid_argument);
  EXPECT_FALSE(rig.windows.endpointed) << "refused before any change";

  ASSERT_TRUE(rig.loop->force_endpoint(std::string(128, 'r'), rig.now));
  rig.take();
  // A second forced endpoint on the same turn returns false and emits nothing.
  EXPECT_FALSE(rig.loop->force_endpoint("again", rig.now));
  EXPECT_TRUE(rig.take().empty());

  // A completion of another ticket and identity changes nothing.
  QwenQueue::Completion stale;
  stale.ticket = 99;
  stale.identity = 1;
  stale.turn_id = "s-turn-0";
  stale.text = "hello";
  const std::string before = rig.turn.asr_state.stitched.text;
  // A completion whose ticket and identity match no request returns false and leaves the stitched
  // text alone.
  EXPECT_FALSE(rig.loop->apply_asr_result(stale, rig.now, 1, 1));
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.turn.asr_state.stitched.text, before);
  // A NaN time and a negative third argument are refused even for a stale completion.
  EXPECT_THROW(rig.loop->apply_asr_result(stale, std::nan(""), 1, 1), std::invalid_argument);
  EXPECT_THROW(rig.loop->apply_asr_result(stale, rig.now, -1, 1), std::invalid_argument);
}

TEST(VoiceTurnLoop, BadFramesAndSettings) {
  VoiceLoopRig rig;
  std::vector<float> frame(320, 0.0F);
  const auto message = [&](std::vector<float> f, std::size_t count, double t) -> std::string {
    try {
      rig.loop->step_frame(f.data(), count, t, rig.loop->classifier());
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  // The same message covers a wrong sample count, a time of 0 and an infinite time.
  const std::string timed = "Voice loop requires a timed 320-sample frame";
  EXPECT_EQ(message(frame, 319, 20), timed);
  EXPECT_EQ(message(frame, 320, 0), timed);
  EXPECT_EQ(message(frame, 320, std::numeric_limits<double>::infinity()), timed);
  auto loud = frame;
  loud[7] = 1.0001F;
  EXPECT_EQ(message(loud, 320, 20), "Invalid voice frame");
  loud[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(message(loud, 320, 20), "Invalid voice frame");
  // Refused frames are not written to the ring.
  EXPECT_EQ(rig.ring.total(), 0U) << "a refused frame is not kept";
  // An empty classifier is refused.
  EXPECT_THROW(rig.loop->step_frame(frame.data(), 320, 20, {}), std::invalid_argument);
  const VoiceTurnLoop::Classifier bad = [](const float*, std::size_t, double) {
    // A classified result carrying -1 is refused with its own message.
    return VoiceFrameState{false, false, -1, 0.01};
  };
  EXPECT_EQ(
      [&] {
        try {
          rig.loop->step_frame(frame.data(), 320, 20, bad);
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      "Invalid classified frame");

  const struct {
    const char* name;
    void (*edit)(VoiceLoopConfig&, EndpointTickCallbacks&);
    const char* message;
  } cases[] = {
      {"repair NaN", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.repair_merge_ms = std::nan(""); },
       "Invalid repair time"},
      {"repair over an hour", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.repair_overlap_ms = 3'600'001; },
       "Repair interval exceeds one hour"},
      {"prefix 129 bytes", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.turn_prefix.assign(129, 'p'); },
       "Invalid native turn prefix"},
      {"no clock", [](VoiceLoopConfig&, EndpointTickCallbacks& e) { e.clock = nullptr; },
       "Voice loop callbacks required"},
      {"negative echo guard", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.echo_guard_ms = -1; },
       "Invalid voice loop timing"},
      {"probability 1.5", [](VoiceLoopConfig& c, EndpointTickCallbacks&) { c.interruption_probability = 1.5; },
       "Invalid voice loop interruption probability"},
  };
  // The constructor runs the config checks and also requires the endpoint callbacks' clock. Each
  // case breaks exactly one of these.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceLoopConfig config = rig.config;
    EndpointTickCallbacks callbacks = rig.endpoint_callbacks();
    c.edit(config, callbacks);
    try {
      VoiceTurnLoop loop(rig.turn, rig.host, rig.commit, rig.windows, rig.close_input, rig.ring, rig.quiet, rig.pool,
                         TurnWindows{}, callbacks, rig.score_callbacks(), config, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EnergyVadSettings energy;
  // Energy VAD settings passed to the constructor are checked there, so an infinite noise_alpha
  // fails construction.
  energy.noise_alpha = std::numeric_limits<double>::infinity();
  EXPECT_THROW(
      VoiceTurnLoop(rig.turn, rig.host, rig.commit, rig.windows, rig.close_input, rig.ring, rig.quiet, rig.pool,
                    TurnWindows{}, rig.endpoint_callbacks(), rig.score_callbacks(), rig.config, nullptr, {}, energy),
      std::invalid_argument);
}

TEST(VoiceTurnLoop, CallbacksCannotReenterAndAPoisonedLoopStaysShut) {
  VoiceLoopRig rig;
  std::string inner;
  rig.loop.reset();
  VoiceTurnLoop::Sinks sinks = rig.sinks();
  // The pause sink calls back into the loop. That call is refused with "Voice loop requires
  // reset", and the sink rethrows the refusal.
  sinks.on_pause = [&](bool, double t) {
    try {
      rig.loop->force_endpoint("from a sink", t);
    } catch (const std::logic_error& e) {
      inner = e.what();
      throw;
    }
  };
  rig.loop = std::make_unique<VoiceTurnLoop>(rig.turn, rig.host, rig.commit, rig.windows, rig.close_input, rig.ring,
                                             rig.quiet, rig.pool, TurnWindows{}, rig.endpoint_callbacks(),
                                             rig.score_callbacks(), rig.config, nullptr, sinks);
  rig.frames(0.1, 5);
  // The first silent frame sends the pause, so the refusal escapes from this frame.
  EXPECT_THROW(rig.frames(0.0, 1), std::logic_error);
  EXPECT_EQ(inner, "Voice loop requires reset");
  EXPECT_FALSE(rig.commit.delivering);
  EXPECT_FALSE(rig.commit.poisoned) << "a sink failing in a frame only passes on";

  // An endpoint sink that throws during a forced endpoint poisons the loop for the session.
  VoiceLoopRig poisoned;
  poisoned.frames(0.1, 5);
  poisoned.loop.reset();
  EndpointTickCallbacks callbacks = poisoned.endpoint_callbacks();
  callbacks.on_endpoint = [](const EndpointEvent&) { throw std::runtime_error("page gone"); };
  poisoned.loop = std::make_unique<VoiceTurnLoop>(
      poisoned.turn, poisoned.host, poisoned.commit, poisoned.windows, poisoned.close_input, poisoned.ring,
      poisoned.quiet, poisoned.pool, TurnWindows{}, callbacks, poisoned.score_callbacks(), poisoned.config, nullptr);
  // The endpoint sink's own exception reaches the caller and poisons the loop.
  EXPECT_THROW(poisoned.loop->force_endpoint("stop", poisoned.now), std::runtime_error);
  EXPECT_TRUE(poisoned.commit.poisoned);
  // Every later frame is refused, loud or quiet, and so is reset_turn.
  for (double rms : {0.1, 0.0, 0.1}) {
    try {
      poisoned.frames(rms, 1);
      ADD_FAILURE() << "a poisoned loop took a frame";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Voice loop requires reset");
    }
  }
  EXPECT_THROW(poisoned.loop->reset_turn("reset", poisoned.now), std::logic_error);
}

}  // namespace
}  // namespace pimlet
