/*
 * Tests NativeVoiceSession::State, which turns turn, score, commit, ASR and outgoing-audio notices
 * into JSON texts for a sink. JSON keys come out in sorted order. SessionRig owns every member the
 * State reads through pointers, such as the commit state, windows, close input, ASR result, probe
 * and speech counter, and it records sent texts and turn resets. Two environment variables set
 * while the State is built choose how many Silero frames must confirm a turn and how long to wait.
 * While a turn waits for that confirmation, its events are held, then released in order or
 * replaced by a single "turn_silent".
 */
#include "voice/session/native_voice_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/turn/asr_result_state.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_audio_block.h"
#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/smart_probe.h"
#include "voice/turn/turn_records.h"
#include "voice/vad/native_voice_probe.h"
#include "voice/vad/silero_model.h"

namespace pimlet {
namespace {

// Builds one Silero model from seeded random weights (normal distribution, σ 0.05), once per
// process. Every rig's probe shares this model; the tests set probe results by hand rather than
// relying on its output.
std::shared_ptr<const SileroModel> model() {
  static const auto m = [] {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> blob(SileroWeights::float_count);
    for (float& v : blob) v = normal(rng);
    return std::make_shared<const SileroModel>(std::move(blob));
  }();
  return m;
}

// A session "s" in turn 12 with every member the event side reads, and the texts its sink received.
struct SessionRig {
  std::vector<std::string> sent;
  TurnCommitState commit;
  TurnWindowState windows;
  CloseTimingInput close;
  AsrResultState asr;
  NativeVoiceProbe probe{model()};
  bool assistant_audio = false;
  std::uint64_t speech_samples = 4'000;
  std::vector<std::string> resets;
  std::unique_ptr<NativeVoiceSession::State> state;

  // The environment variables exist only while this constructor runs, so the State reads them at
  // construction. With no values given, the tests rely on 1 confirming frame and a 240 ms limit.
  explicit SessionRig(std::optional<std::string> frames = std::nullopt, std::optional<std::string> limit = std::nullopt) {
    test::ScopedEnv f("PIMLET_PREFILL_SILERO_FRAMES", frames);
    test::ScopedEnv l("PIMLET_TURN_SILERO_MS", limit);
    state = std::make_unique<NativeVoiceSession::State>("s", [this](std::string_view t) { sent.emplace_back(t); });
    commit.turn = 12;
    commit.open = true;
    close.silero_peak = 0.75;
    asr.stitched.text = "could you";
    auto& s = *state;
    s.commit = &commit;
    s.windows = &windows;
    s.close_input = &close;
    s.asr = &asr;
    s.probe = &probe;
    s.assistant_audio = &assistant_audio;
    s.speech_samples = &speech_samples;
    // A reset reports a drop of turn 12 through `on_commit`, as a real reset would. This lets the
    // tests check that the State keeps this drop from the sink.
    s.reset_turn = [this](std::string_view reason, double at) {
      resets.emplace_back(reason);
      CommitEvent drop;  // what a reset of the turn would report: it must not reach the page
      drop.kind = 2;
      drop.turn = 12;
      drop.at = at;
      drop.reason = reason;
      state->on_commit(drop);
    };
  }

  void open(double at, std::uint64_t turn = 12) {
    VoiceOpenEvent e;
    e.kind = 1;
    e.turn = turn;
    e.time = at;
    e.threshold = 0.02;
    e.preroll_ms = 140;
    e.start_sample = 16'000;
    state->on_open_event(e);
  }

  // Sets the probe's newest result. Zeroing `samples_since_result` marks the probe as still
  // answering; a count of 4,096 makes it count as stopped.
  void confirm(double t, double p) {
    probe.latest_time = t;
    probe.latest_probability = p;
    probe.samples_since_result = 0;
  }
};

// Leaves the probability and inference members unset, so they come out as JSON null in the score
// event.
SmartScoreEvent score_without_probability() {
  SmartScoreEvent s;
  s.turn = 12;
  s.probe = 1;
  s.probes = 0;
  s.silence_ms = 80;
  s.request_silence_ms = 40;
  s.rtt_ms = 35;
  s.at = 1'100;
  s.model = "smart-turn";
  s.worker_ms = 12.5;
  return s;
}

TEST(NativeVoiceSession, TurnIdsAndScoreMembers) {
  SessionRig rig("0");
  EXPECT_EQ(rig.state->turn_id(12), "s-turn-12");
  EXPECT_EQ(rig.state->turn_id(0), "s-turn-0");
  // The largest uint64 value is printed in full: turn ids have no width limit or wrap.
  EXPECT_EQ(rig.state->turn_id(18'446'744'073'709'551'615ull), "s-turn-18446744073709551615");
  rig.state->on_score(score_without_probability());
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0],
            R"({"at":1100.0,"effective":null,"inferenceMs":null,"inferenceSpeechMs":null,"model":"smart-turn",)"
            R"("pComplete":null,"probe":1,"probes":0,"requestSilenceMs":40.0,"rttMs":35.0,"silenceMs":80.0,)"
            R"("turnId":"s-turn-12","type":"turn_score","workerMs":12.5})");
}

// An open, a pause, a score and a resume of turn 12 are held. Only `on_log`, which has no turn,
// reaches the sink at once.
TEST(NativeVoiceSession, PrefillReleasesHeldEventsOnConfirmation) {
  SessionRig rig;  // frames 1, limit 240
  auto& s = *rig.state;
  s.check_time(1'000);
  rig.open(1'000);
  s.on_pause(true, 1'010);
  s.on_score(score_without_probability());
  s.on_pause(false, 1'020);
  s.on_log("not held", 1'020);
  ASSERT_EQ(rig.sent.size(), 1u) << "only the event without the turn passes";
  s.check_time(1'030);
  s.send_prefill_ready();
  EXPECT_EQ(rig.sent.size(), 1u) << "not confirmed yet";
  s.check_time(1'050);
  rig.confirm(1'040, 0.9);
  // The confirmation at 1,040 falls after the open at 1,000. This releases the four held events in
  // arrival order, plus "prefill_ready" with waitMs 1,050 − 1,000 = 50.
  s.send_prefill_ready();
  ASSERT_EQ(rig.sent.size(), 6u);
  EXPECT_EQ(rig.sent[1],
            R"({"at":1000.0,"prefillDeferred":true,"prefillFrames":1,"prerollMs":140.0,"startSample":16000,)"
            R"("threshold":0.02,"turnId":"s-turn-12","type":"turn_open"})");
  EXPECT_EQ(rig.sent[2], R"({"at":1010.0,"text":"could you","turnId":"s-turn-12","type":"turn_pause"})");
  EXPECT_NE(rig.sent[3].find(R"("type":"turn_score")"), std::string::npos);
  EXPECT_EQ(rig.sent[4], R"({"at":1020.0,"text":"could you","turnId":"s-turn-12","type":"turn_resume"})");
  EXPECT_EQ(rig.sent[5], R"({"at":1050.0,"frames":1,"turnId":"s-turn-12","type":"prefill_ready","waitMs":50.0})");
  // A third call sends nothing, since the turn is already confirmed.
  s.send_prefill_ready();
  EXPECT_EQ(rig.sent.size(), 6u);
}

TEST(NativeVoiceSession, SilentTurnSendsOnlyTurnSilent) {
  SessionRig rig;
  auto& s = *rig.state;
  s.check_time(1'000);
  rig.open(1'000);
  s.on_pause(true, 1'010);
  rig.confirm(900, 0.9);  // heard before the turn opened: no confirmation
  // At 1,239 only 239 ms have passed, one short of the 240 ms limit, so the turn is still waiting.
  s.check_time(1'239);
  s.send_prefill_ready();
  EXPECT_TRUE(rig.sent.empty());
  // While the assistant may be audible the wait goes on.
  rig.assistant_audio = true;
  s.check_time(1'240);
  s.on_outgoing("tts_audio", false);
  s.send_prefill_ready();
  EXPECT_TRUE(rig.sent.empty());
  s.on_outgoing("playback_stop", false);
  // Once playback stops, the waiting turn gives up. Its held open and pause are discarded and only
  // "turn_silent" is sent, with waitMs 1,240 − 1,000 = 240.
  s.send_prefill_ready();
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], R"({"at":1240.0,"turnId":"s-turn-12","type":"turn_silent","waitMs":240.0})");
  // The reset's drop event is kept from the sink. Afterwards `suppressed_turn` is back to 0, so
  // later turns are not affected.
  EXPECT_EQ(rig.resets, std::vector<std::string>{"no_speech"});
  EXPECT_EQ(s.suppressed_turn, 0u);
}

TEST(NativeVoiceSession, PrefillSettings) {
  {
    // With 0 frames the wait is off: the open is sent at once and has no prefill members.
    SessionRig rig("0");
    rig.state->check_time(1'000);
    rig.open(1'000);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], R"({"at":1000.0,"prerollMs":140.0,"startSample":16000,"threshold":0.02,)"
                           R"("turnId":"s-turn-12","type":"turn_open"})");
  }
  {
    // With a limit of 0, the open is sent at once but marked deferred. The turn never becomes
    // silent, and a later confirmation at probability 0.5 still gives "prefill_ready".
    SessionRig rig(std::nullopt, "0");
    auto& s = *rig.state;
    s.check_time(1'000);
    rig.open(1'000);
    ASSERT_EQ(rig.sent.size(), 1u) << "not held without a time limit";
    EXPECT_NE(rig.sent[0].find(R"("prefillDeferred":true)"), std::string::npos);
    s.check_time(5'000);
    s.send_prefill_ready();
    EXPECT_EQ(rig.sent.size(), 1u) << "never silent";
    rig.confirm(4'990, 0.5);
    s.send_prefill_ready();
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_NE(rig.sent[1].find(R"("type":"prefill_ready")"), std::string::npos);
  }
  {
    // With 2 frames, both the newest and the previous probe result must count as speech. A
    // previous 0.2 blocks the release, and 0.35 lets the open and "prefill_ready" through.
    SessionRig rig("2");
    auto& s = *rig.state;
    s.check_time(1'000);
    rig.open(1'000);
    s.check_time(1'050);
    rig.confirm(1'040, 0.9);
    rig.probe.previous_time = 1'020;
    rig.probe.previous_probability = 0.2;  // the earlier of the two frames is not speech
    s.send_prefill_ready();
    EXPECT_TRUE(rig.sent.empty());
    rig.probe.previous_probability = 0.35;
    s.send_prefill_ready();
    EXPECT_EQ(rig.sent.size(), 2u);
  }
  {
    SessionRig rig;  // a probe that stopped answering never holds a turn back
    rig.probe.samples_since_result = 4'096;
    rig.state->check_time(1'000);
    rig.open(1'000);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_NE(rig.sent[0].find(R"("prefillDeferred":false)"), std::string::npos);
  }
}

// A close-pending endpoint or a user message for the held turn first releases the held events
// (open, then pause), then sends itself. The turn still waits for its confirmation.
TEST(NativeVoiceSession, OtherEventsOfAHeldTurnReleaseItFirst) {
  for (const char* last : {"turn_close_pending", "user_message"}) {
    SessionRig rig;
    auto& s = *rig.state;
    s.check_time(1'000);
    rig.open(1'000);
    s.on_pause(true, 1'010);
    if (std::string(last) == "turn_close_pending") {
      EndpointEvent e;
      e.kind = 1;
      e.turn = 12;
      e.time = 1'200;
      e.text = "could you";
      e.score.reason = 4;
      s.on_endpoint(e);
    } else {
      CommitEvent m;
      m.kind = 3;
      m.turn = 12;
      m.at = 1'200;
      m.text = "could you";
      s.on_voice_message(m);
    }
    ASSERT_EQ(rig.sent.size(), 3u) << last;
    EXPECT_NE(rig.sent[0].find("turn_open"), std::string::npos) << last;
    EXPECT_NE(rig.sent[1].find("turn_pause"), std::string::npos) << last;
    EXPECT_NE(rig.sent[2].find(last), std::string::npos) << last;
    EXPECT_EQ(s.prefill_turn, 12u) << "the wait for the verdict goes on";
  }
  SessionRig rig;
  rig.state->check_time(1'000);
  rig.open(1'000);
  EndpointEvent closing;
  closing.kind = 1;
  closing.turn = 12;
  closing.time = 1'300;
  closing.text = "could you";
  closing.score.reason = 4;
  // Opening turn 13 discards turn 12's held events and starts holding 13. The later close-pending
  // event for 12 is therefore the only text sent. Reason 4 is written as "confident".
  rig.state->commit->turn = 13;
  rig.open(1'250, 13);  // a new turn drops what the earlier one still held, and is held itself
  rig.state->on_endpoint(closing);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], R"({"at":1300.0,"reason":"confident","text":"could you","turnId":"s-turn-12",)"
                         R"("type":"turn_close_pending"})");
}

TEST(NativeVoiceSession, DeliveryGuardsAndTime) {
  SessionRig rig("0");
  auto& s = *rig.state;
  // Zero, negative and infinite times are refused, and `now` stays at 0.
  EXPECT_THROW(s.check_time(0), std::invalid_argument);
  try {
    s.check_time(-5);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid session time");
  }
  EXPECT_THROW(s.check_time(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_EQ(s.now, 0.0);
  s.check_time(1'000);

  std::string inner;
  // This sink calls back into the session during delivery. `on_log` is refused as reentrant and
  // `check_time` as unavailable, so `now` keeps 1,000 rather than 2,000.
  s.sink = [&](std::string_view) {
    try {
      s.on_log("inner", 1);
    } catch (const std::logic_error& e) {
      inner += e.what();
    }
    try {
      s.check_time(2'000);
    } catch (const std::logic_error& e) {
      inner += std::string("|") + e.what();
    }
  };
  s.on_log("outer", 1'000);
  EXPECT_EQ(inner, "Reentrant session delivery|Session unavailable");
  EXPECT_FALSE(s.delivering);
  EXPECT_EQ(s.now, 1'000.0);

  s.sink = [&](std::string_view t) { rig.sent.emplace_back(t); };
  // Text that is not valid UTF-8 fails while the JSON is serialised, before the sink is called.
  // `delivering` is reset even so.
  EXPECT_THROW(s.on_log("bad \xFF text", 1'000), nlohmann::json::exception);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(s.delivering);
  // A throwing sink passes its exception on to the caller, and the delivering flag is still
  // cleared.
  s.sink = [](std::string_view) { throw std::runtime_error("socket closed"); };
  EXPECT_THROW(s.on_log("lost", 1'000), std::runtime_error);
  EXPECT_FALSE(s.delivering);
  s.sink = nullptr;
  EXPECT_THROW(s.on_log("nowhere", 1'000), std::bad_function_call);
}

TEST(NativeVoiceSession, AssistantAudio) {
  SessionRig rig("0");
  auto& s = *rig.state;
  s.check_time(1'000);
  // Each "tts_audio" notice keeps the flag set until 2,000 after it. The notice at 2,500 lasts to
  // 4,500, so 4,499 is inside and 4,501 is outside.
  s.on_outgoing("tts_audio", false);
  EXPECT_TRUE(rig.assistant_audio);
  s.check_time(2'500);
  s.on_outgoing("tts_audio", false);
  s.check_time(4'499);
  EXPECT_TRUE(rig.assistant_audio) << "2,000 ms after the last notice";
  s.check_time(4'501);
  EXPECT_FALSE(rig.assistant_audio);
  s.on_outgoing("tts_audio", false);
  s.on_outgoing("playback_stop", false);
  EXPECT_FALSE(rig.assistant_audio) << "cleared at once";
  s.on_outgoing("assistant_start", false);
  EXPECT_TRUE(rig.assistant_audio);
  s.on_outgoing("assistant_abort", true);
  EXPECT_FALSE(rig.assistant_audio);
}

CommitEvent commit_event(std::uint32_t kind) {
  CommitEvent e;
  e.kind = kind;
  e.turn = 12;
  e.at = 2'000;
  e.text = "the park please";
  return e;
}

TEST(NativeVoiceSession, CommitEvents) {
  SessionRig rig("0");
  auto& s = *rig.state;
  // Kind 2 is a drop, and filter 3 is written as "hallucination_filtered". Kind 3 is a close,
  // which gains speech timing members once `close_timing` is set.
  CommitEvent drop = commit_event(2);
  drop.text = "";
  drop.filter = 3;
  s.on_commit(drop);
  CommitEvent close = commit_event(3);
  close.reason = "certain";
  s.on_commit(close);
  const CloseTiming timing = [] {
    CloseTiming t;
    t.speech_ms = 1'800;
    t.silero_peak = 0.97;
    return t;
  }();
  close.close_timing = &timing;
  s.on_commit(close);
  // Kind 5 is a merge and kind 4 a consumed final; both name the repair root turn. Kind 7 sends
  // nothing. A revision message becomes a "user_message" with source "voice_revision".
  CommitEvent merge = commit_event(5);
  merge.turn = 11;
  merge.repair_root_turn = 11;
  merge.continuation_turn = 12;
  merge.previous = "I want to go to the";
  merge.continuation = "the park please";
  merge.repair_reason = 1;
  s.on_commit(merge);
  CommitEvent consumed = commit_event(4);
  consumed.repair_root_turn = 11;
  consumed.repair_reason = 5;
  consumed.merge_branch = 6;
  consumed.absorbed = true;
  s.on_commit(consumed);
  s.on_commit(commit_event(7));  // no event
  CommitEvent revision = commit_event(6);
  revision.turn = 11;
  revision.continuation_turn = 12;
  s.on_revision_message(revision);
  const std::vector<std::string> want = {
      R"({"at":2000.0,"reason":"hallucination_filtered","text":"","turnId":"s-turn-12","type":"turn_drop"})",
      R"({"at":2000.0,"reason":"certain","text":"the park please","turnId":"s-turn-12","type":"turn_close"})",
      R"({"at":2000.0,"reason":"certain","sileroPeak":0.97,"speculativeReuse":false,"speechMs":1800.0,)"
      R"("text":"the park please","turnId":"s-turn-12","type":"turn_close"})",
      R"({"at":2000.0,"continuation":"the park please","continuationTurnId":"s-turn-12","mergeBranch":"echo_tail",)"
      R"("previous":"I want to go to the","reason":"quick_continuation","repairRootTurnId":"s-turn-11",)"
      R"("replace":false,"text":"the park please","turnId":"s-turn-11","type":"turn_merge"})",
      R"({"absorbed":true,"at":2000.0,"mergeBranch":"overlap","previous":"","reason":"continuation_overlap_echo",)"
      R"("repairRootTurnId":"s-turn-11","text":"the park please","turnId":"s-turn-12","type":"turn_final_consumed"})",
      R"({"at":2000.0,"continuationTurnId":"s-turn-12","source":"voice_revision","text":"the park please",)"
      R"("turnId":"s-turn-11","type":"user_message"})",
  };
  EXPECT_EQ(rig.sent, want);

  // Alignment kinds past the branch names carry their number instead of reading past the table.
  const struct {
    std::uint32_t branch;
    const char* name;
  } branches[] = {{7, "phrase_overlap_replace"}, {8, "kind_8"}, {17, "kind_17"}, {19, "kind_19"}};
  for (const auto& b : branches) {
    rig.sent.clear();
    merge.merge_branch = b.branch;
    s.on_commit(merge);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_NE(rig.sent[0].find(std::string(R"("mergeBranch":")") + b.name + "\""), std::string::npos) << rig.sent[0];
  }
}

AsrPendingRequest request_of(AsrRequestKind kind) {
  AsrPendingRequest r;
  r.identity = 4;
  r.kind = kind;
  r.start_sample = 100;
  r.end_sample = 200;
  return r;
}

TEST(NativeVoiceSession, TranscriptEvents) {
  SessionRig rig("0");
  auto& s = *rig.state;
  s.check_time(3'000);
  // Kind 2 is written as an ASR error. Kind 3 with `ignored` set gives "transcript_ignored", with
  // the reason and speech time of the verdict. When a request is present, its kind and sample
  // range are added.
  AsrResultEffects failed;
  failed.kind = 2;
  failed.ignored = true;
  s.on_asr_effects(failed);

  AsrResultEffects ignored;
  ignored.kind = 3;
  ignored.ignored = true;
  ignored.text = "uh";
  ignored.verdict.emplace();
  ignored.verdict->reason = 1;
  ignored.verdict->speech_ms = 120.0;
  s.on_asr_effects(ignored);
  ignored.verdict.emplace();
  ignored.verdict->reason = 3;
  ignored.request = request_of(kAsrEndpointTail);
  s.on_asr_effects(ignored);

  AsrResultEffects published;
  published.kind = 4;
  published.publish = true;
  published.text = "could you";
  published.request = request_of(kAsrRolling);
  // A rolling request stays "partial" even after the endpoint. An endpoint-tail request becomes
  // "final" only while `endpointed` is set, and `hold` suppresses the event.
  rig.windows.endpointed = true;
  s.on_asr_effects(published);  // rolling: partial even after the endpoint
  published.request->kind = kAsrEndpointTail;
  s.on_asr_effects(published);  // final after the endpoint
  rig.windows.endpointed = false;
  s.on_asr_effects(published);  // partial before
  published.hold = true;
  s.on_asr_effects(published);  // held: nothing

  AsrProbeSnapshot snap;
  snap.start_sample = 100;
  snap.end_sample = 200;
  snap.text = "could you";
  snap.stitched_text = "Could you";
  snap.run_ms = 50;
  snap.wait_ms = 5;
  // A probe snapshot is sent as a reused "final" with decode and queue times. A rejection becomes
  // an ASR error, and a timeout becomes a "runtime_log" with no turn id.
  s.on_snapshot(snap, 3'010);
  s.on_rejected(AsrPendingRequest{}, 3'020);
  s.on_timeout(7, 1'500, 3'030);

  const std::vector<std::string> want = {
      R"({"at":3000.0,"turnId":"s-turn-12","type":"asr_error"})",
      R"({"at":3000.0,"classification":"non_speech","raw":"uh","reason":"filler","speechMs":120.0,)"
      R"("turnId":"s-turn-12","type":"transcript_ignored"})",
      R"({"at":3000.0,"classification":"hallucination","endSample":200,"kind":"endpoint_tail","raw":"uh",)"
      R"("reason":"short_non_speech","startSample":100,"turnId":"s-turn-12","type":"transcript_ignored"})",
      R"({"at":3000.0,"raw":"could you","text":"could you","turnId":"s-turn-12","type":"partial"})",
      R"({"at":3000.0,"raw":"could you","text":"could you","turnId":"s-turn-12","type":"final"})",
      R"({"at":3000.0,"raw":"could you","text":"could you","turnId":"s-turn-12","type":"partial"})",
      R"({"at":3010.0,"decodeMs":50.0,"endSample":200,"kind":"speculative_reuse","queueMs":5.0,"raw":"could you",)"
      R"("reused":true,"startSample":100,"text":"Could you","turnId":"s-turn-12","type":"final"})",
      R"({"at":3020.0,"message":"ASR queue rejected request","turnId":"s-turn-12","type":"asr_error"})",
      R"({"at":3030.0,"component":"turn","message":"ASR request timed out","type":"runtime_log"})",
  };
  EXPECT_EQ(rig.sent, want);
}

TEST(NativeVoiceSession, VoiceLevelAndRepairCandidateEvents) {
  SessionRig rig("0");
  auto& s = *rig.state;
  // Both voice-level events take the silero peak 0.75 from the close input. The speech time comes
  // from `speech_samples`: 4,000 samples become 250 ms.
  s.on_barge_in(1'500);
  s.on_voice_confirmed(1'510);
  RepairSource candidate;
  candidate.turn_ref = 11;
  candidate.text = "I want to go to the";
  candidate.from_previous = true;
  candidate.reason = 2;
  candidate.gap_ms = 300;
  VoiceOpenEvent e;
  // Kind 2 with a repair source gives "turn_repair_candidate", and kind 0 gives "turn_reset". Kind
  // 7 is unknown and falls through to opening a turn, with zero preroll and start sample because
  // they were never set.
  e.kind = 2;
  e.turn = 12;
  e.time = 1'520;
  e.repair_overlap_ms = 50;
  e.repair = &candidate;
  s.on_open_event(e);
  e.kind = 0;
  s.on_open_event(e);
  e.kind = 7;  // an unknown kind opens a turn
  e.threshold = 0.02;
  s.on_open_event(e);
  const std::vector<std::string> want = {
      R"({"at":1500.0,"sileroPeak":0.75,"speechMs":250.0,"turnId":"s-turn-12","type":"barge_in"})",
      R"({"at":1510.0,"sileroPeak":0.75,"speechMs":250.0,"turnId":"s-turn-12","type":"voice_confirmed"})",
      R"({"at":1520.0,"committed":true,"continuationAudioOverlapMs":50.0,"gapMs":300.0,)"
      R"("previous":"I want to go to the","reason":"incomplete_continuation","repairRootTurnId":"s-turn-11",)"
      R"("turnId":"s-turn-12","type":"turn_repair_candidate"})",
      R"({"at":1520.0,"reason":"speech_resumed_after_endpoint","turnId":"s-turn-12","type":"turn_reset"})",
      R"({"at":1520.0,"prerollMs":0.0,"startSample":0,"threshold":0.02,"turnId":"s-turn-12","type":"turn_open"})",
  };
  EXPECT_EQ(rig.sent, want);
}

TEST(NativeVoiceSession, WakeReachesTheWorkers) {
  SessionRig rig("0");
  QwenQueue queue(2, 16'000);
  SmartTurnWorker worker;
  rig.state->asr_queue = &queue;
  rig.state->smart_turn = &worker;
  int wakes = 0;
  // One wake callback is shared by the SmartTurn worker and the ASR queue; each cancel should call
  // it once.
  rig.state->set_wake([&] { ++wakes; });
  {
    // `submit` and `cancel` are called with the worker's mutex held.
    std::lock_guard<std::mutex> lock(worker.mutex());
    worker.submit(test::voice_audio_block(std::vector<float>(10, 0.0f)));
    worker.cancel();  // a finished (empty) result wakes the transport
  }
  EXPECT_EQ(wakes, 1);
  QwenJob job;
  job.turn_id = "s-turn-12";
  job.identity = 1;
  job.audio = test::voice_audio_block(std::vector<float>(320, 0.0f));
  const std::uint64_t ticket = queue.submit(job);
  // A ticket of 0 would mean the job was not queued, so nothing could be cancelled.
  ASSERT_NE(ticket, 0u);
  queue.cancel(ticket);
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace pimlet
