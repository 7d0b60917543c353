/*
 * Exercises a turn's ASR steps: submitting a transcription request for the turn's range, reusing a
 * pause's speculative result, handling queue refusals, timeouts and completions, and the endpoint
 * tick that ties them together. AsrRig extends the voice turn rig with one ASR identity string,
 * two seconds of loud audio followed by silence, and sinks that record every call. Only one
 * request is in flight at a time. Completions, refusals and timeouts are matched to it by request
 * identity and ASR identity, and stale ones change nothing. After the endpoint, a refused request
 * closes the commit.
 */
#include "voice/turn/turn_asr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/voice_turn_rig.h"
#include "voice/turn/endpoint_decision.h"
#include "voice/turn/turn_loop_settings.h"
#include "voice/turn/turn_records.h"

namespace pimlet {
namespace {

// Builds a speculative snapshot for the given pause revision; text is copied into s.text before it
// is moved into stitched_text, so both fields hold it.
AsrProbeSnapshot snapshot(std::uint64_t pause, std::string text) {
  AsrProbeSnapshot s;
  s.revision = pause;
  s.end_sample = 32'000;
  s.text = text;
  s.stitched_text = std::move(text);
  return s;
}

// A rig whose turn 3 spoke for two seconds and is silent since 2,000 ms, with a quiet ring, the turn's
// ASR identity and sinks that record every call.
struct AsrRig : test::VoiceTurnRig {
  // A second ring holding 1,000 near-silent samples, passed to submissions and ticks alongside the
  // main ring.
  audio::PcmRingBuffer quiet{32'000};
  TurnWindows turn_windows;
  CloseTimingInput close;
  TurnVoiceFacts facts;
  RepairWindows repair;
  std::vector<std::string> log;  // one line per sink call
  // Requests passed to on_asr_rejected, in order.
  std::vector<AsrRequest> rejected;
  // Each on_asr_timeout call as identity, timeout and time.
  std::vector<std::tuple<std::uint64_t, double, double>> timeouts;

  AsrRig() {
    // The ASR identity that every completion must carry to be applied.
    turn.asr_state.reset("s-turn-3");
    append(std::vector<float>(32'000, 0.2f));
    append(std::vector<float>(4'000, 0.0f));
    quiet.append(std::vector<float>(1'000, 0.001f).data(), 1'000);
    windows.start_sample = 0;
    windows.last_loud_sample = 32'000;
    // Opens pause 1 of turn 3, silent since 2,000 ms; facts.ring_end matches the 32,000 + 4,000
    // samples appended.
    open_pause(3, 1, 2'000);
    now = 2'000;
    // With asr_pause_ms at 120, the endpoint tick makes no request at 30 ms of silence and has
    // made one by 130.
    close.asr_pause_ms = 120;
    close.opened_at = 0;
    facts.time = 2'200;
    facts.speech_ms = 2'000;
    facts.ring_end = 36'000;
  }

  EndpointTickCallbacks endpoint_callbacks() {
    EndpointTickCallbacks c;
    c.clock = [this] { return now; };
    c.on_commit = [this](const CommitEvent& e) {
      // Reason and text are joined without a space, as the expected strings below spell out.
      log.push_back("commit " + std::to_string(e.kind) + " " + std::string(e.reason) + std::string(e.text));
    };
    c.on_voice_message = [this](const CommitEvent& e) { log.push_back("message " + std::string(e.text)); };
    c.on_final = [this](const AsrProbeSnapshot& s, double) { log.push_back("final " + s.text); };
    c.on_asr_rejected = [this](const AsrRequest& r, double) { rejected.push_back(r); };
    c.on_asr_timeout = [this](std::uint64_t id, double timeout, double t) { timeouts.emplace_back(id, timeout, t); };
    c.on_endpoint = [this](const EndpointEvent& e) { log.push_back("endpoint " + std::to_string(e.kind)); };
    c.on_silence = [this](double s) { log.push_back("silence " + std::to_string(static_cast<int>(s))); };
    return c;
  }

  // Every submission passes the same 2,000 and default transcription options; only the kind
  // varies.
  AsrSubmission submit(std::int32_t kind) {
    QwenTranscriptionOptions options;
    return turn.submit_turn_asr(turn_windows, windows, pool, ring, quiet, kind, 2'000, now, options);
  }

  bool reuse(std::string_view reason) {
    double out = 0;
    // reuse_asr's output value is discarded; only its return value and the recorded sink calls are
    // checked.
    return turn.reuse_asr(commit, reason, out, facts, ring, 0.01, 0.2, repair, close, endpoint_callbacks(), nullptr);
  }
};

TEST(TurnAsr, SubmissionsCarryTheTurnsRange) {
  AsrRig rig;
  // Status 4 is a submitted request; it marks the turn in flight and the windows pending.
  const AsrSubmission speculative = rig.submit(kAsrPauseProbe);
  ASSERT_EQ(speculative.status, 4u);
  EXPECT_EQ(speculative.request.kind, kAsrPauseProbe);
  EXPECT_EQ(speculative.request.start_sample, 0u);
  // 33,920 is the last loud sample 32,000 plus 1,920 samples of pad.
  EXPECT_EQ(speculative.request.end_sample, 33'920u) << "the last loud sample and the tail pad";
  EXPECT_EQ(speculative.request.identity, 1u);
  EXPECT_TRUE(rig.turn.in_flight);
  EXPECT_TRUE(rig.windows.asr_pending);
  // While the first request is in flight, another submission returns status 0.
  EXPECT_EQ(rig.submit(kAsrEndpointTail).status, 0u) << "one request at a time";

  // A tail after a settled transcript: only the last words travel as context.
  AsrRig tail;
  std::string words;
  // Forty words of a settled transcript, stitched up to sample 30,000.
  for (int i = 0; i < 40; ++i) words += "w" + std::to_string(i) + "  ";
  tail.turn.asr_state.stitched.text = words;
  tail.turn.asr_state.stitched.end_sample = 30'000;
  const AsrSubmission s = tail.submit(kAsrEndpointTail);
  ASSERT_EQ(s.status, 4u);
  // The tail request starts 19,200 samples before the stitched end rather than at the turn start,
  // and is flagged as a continuation of that transcript.
  EXPECT_EQ(s.request.start_sample, 30'000u - 19'200u);
  EXPECT_TRUE(s.request.continuation);

  // An empty range (the turn starts after its last loud sample): status 1, and nothing pending.
  AsrRig gone;
  // 34,000 lies past the padded end at 33,920, leaving no samples to send.
  gone.windows.start_sample = 34'000;
  EXPECT_EQ(gone.submit(kAsrPauseProbe).status, 1u);
  EXPECT_FALSE(gone.turn.asr_state.has_pending);

  AsrRig bad;
  bad.windows.last_loud_sample = std::int64_t{1} << 52;
  // A last loud sample of 2^52 is refused with out_of_range, and a NaN request time with
  // invalid_argument.
  EXPECT_THROW(bad.submit(kAsrPauseProbe), std::out_of_range);
  bad.windows.last_loud_sample = 32'000;
  bad.now = std::nan("");
  try {
    bad.submit(kAsrPauseProbe);
    ADD_FAILURE() << "a NaN request time";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ASR request time");
  }
}

TEST(TurnAsr, SpeculativeReuse) {
  AsrRig rig;
  // Whitespace-only stitched text and snapshot text for pause 1, the open pause.
  rig.turn.asr_state.stitched.text = "  \n ";
  rig.turn.asr_state.probe_snapshot = snapshot(1, "  ");
  ASSERT_TRUE(rig.reuse("certain"));
  // The final sink gets the snapshot text; the commit then has kind 2 and reason empty_asr in
  // place of the reason passed in.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"final   ", "commit 2 empty_asr"}));
  EXPECT_FALSE(rig.commit.open);
  // close.reused records that the speculative result served as the final one.
  EXPECT_TRUE(rig.close.reused);

  AsrRig ok;
  ok.turn.asr_state.stitched.text = "Could you turn the music down?";
  ok.turn.asr_state.probe_snapshot = snapshot(1, "could you");
  // With an empty reason, the commit reason is speculative_final, and the committed text is the
  // stitched text rather than the snapshot's lowercase text.
  ASSERT_TRUE(ok.reuse(""));
  ASSERT_EQ(ok.log.size(), 3u);
  EXPECT_EQ(ok.log[1], "commit 3 speculative_finalCould you turn the music down?");
  // A non-empty commit is also sent as a voice message.
  EXPECT_EQ(ok.log[2], "message Could you turn the music down?");

  AsrRig stale;
  stale.turn.asr_state.stitched.text = "hello";
  // Revision 0 does not match the open pause 1, so reuse refuses and calls no sink.
  stale.turn.asr_state.probe_snapshot = snapshot(0, "hello");
  EXPECT_FALSE(stale.reuse("certain")) << "a result of an earlier pause";
  EXPECT_TRUE(stale.log.empty());
}

TEST(TurnAsr, RefusalsAreReportedOnceAndDropOnlyAfterTheEndpoint) {
  AsrRig rig;
  // A closed queue refuses the submission with status 3, and the turn is not left in flight.
  rig.queue.close();
  auto c = rig.endpoint_callbacks();
  const AsrSubmission during = rig.submit(kAsrPauseProbe);
  ASSERT_EQ(during.status, 3u);
  EXPECT_FALSE(rig.turn.in_flight);
  // Before the endpoint (false), the refusal reaches on_asr_rejected once, but the commit stays
  // open.
  ASSERT_TRUE(rig.turn.on_asr_rejected(during, rig.commit, false, c));
  EXPECT_FALSE(rig.turn.on_asr_rejected(during, rig.commit, false, c)) << "reported once";
  ASSERT_EQ(rig.rejected.size(), 1u);
  EXPECT_EQ(rig.rejected[0].identity, during.request.identity);
  EXPECT_TRUE(rig.commit.open) << "the turn goes on while the user may still speak";

  // After the endpoint, only the latest refused request counts; the earlier one throws
  // logic_error.
  rig.windows.endpointed = true;
  const AsrSubmission after = rig.submit(kAsrEndpointTail);
  ASSERT_EQ(after.status, 3u);
  try {
    rig.turn.on_asr_rejected(during, rig.commit, true, c);
    ADD_FAILURE() << "an old refusal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR admission rejection is not current");
  }
  ASSERT_TRUE(rig.turn.on_asr_rejected(after, rig.commit, true, c));
  // A current refusal after the endpoint commits kind 2 with reason qwen_unavailable and closes
  // the turn.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"commit 2 qwen_unavailable"}));
  EXPECT_FALSE(rig.commit.open);
}

TEST(TurnAsr, SpeculativeTimeoutBecomesAFinalRequest) {
  AsrRig rig;
  auto c = rig.endpoint_callbacks();
  const AsrSubmission speculative = rig.submit(kAsrPauseProbe);
  ASSERT_EQ(speculative.status, 4u);
  rig.windows.endpointed = true;
  // The endpoint is at 2,200 ms with a 1,500 ms limit, so 3,700 sits exactly at the limit and
  // 3,701 is past it.
  rig.turn.asr_state.endpoint_ms = 2'200;
  rig.now = 3'700;
  AsrTimeout t = rig.turn.on_asr_timeout(rig.commit, rig.turn_windows, rig.windows, rig.pool, rig.ring, rig.quiet,
                                         rig.now, 1'500, c);
  EXPECT_FALSE(t.timed_out) << "1,500 ms is not yet past the limit";
  rig.now = 3'701;
  t = rig.turn.on_asr_timeout(rig.commit, rig.turn_windows, rig.windows, rig.pool, rig.ring, rig.quiet, rig.now, 1'500,
                              c);
  ASSERT_TRUE(t.timed_out);
  EXPECT_EQ(t.timed_out_identity, speculative.request.identity);
  ASSERT_EQ(rig.timeouts.size(), 1u);
  EXPECT_EQ(rig.timeouts[0], std::make_tuple(speculative.request.identity, 1'500.0, 3'701.0));
  // The timed-out speculative request is replaced by a new one of kind kAsrSpeculativeTimeout,
  // which becomes the request in flight.
  EXPECT_EQ(t.resubmission.status, 4u);
  EXPECT_EQ(t.resubmission.request.kind, kAsrSpeculativeTimeout);
  EXPECT_EQ(rig.turn.in_flight_identity, t.resubmission.request.identity);
  // The queue answers the old ticket as cancelled, and that answer is no longer current.
  std::unique_lock<std::mutex> lock(rig.queue.mutex());
  // The queue is read under its own mutex; the old ticket comes back as cancelled.
  auto old = rig.queue.take();
  lock.unlock();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->outcome, QwenQueue::Outcome::cancelled);
  // The cancelled answer carries the replaced identity, so it is not applied, and the new request
  // stays in flight.
  EXPECT_FALSE(rig.turn.apply_asr_result(*old, rig.facts, rig.windows, rig.ring, 0.01, 0.2).applied);
  EXPECT_TRUE(rig.turn.in_flight);
}

TEST(TurnAsr, CompletionsApplyOnlyToTheJobInFlight) {
  AsrRig rig;
  const AsrSubmission s = rig.submit(kAsrPauseProbe);
  ASSERT_EQ(s.status, 4u);
  // Same ticket, but the next identity: not the job in flight.
  QwenQueue::Completion other{
      s.ticket, s.request.identity + 1, "s-turn-3", QwenQueue::Outcome::transcribed, "hello", 50, 5, ""};
  EXPECT_FALSE(rig.turn.apply_asr_result(other, rig.facts, rig.windows, rig.ring, 0.01, 0.2).applied);
  // Right identity, but another turn's ASR identity string.
  QwenQueue::Completion foreign{
      s.ticket, s.request.identity, "s-turn-2", QwenQueue::Outcome::transcribed, "hello", 50, 5, ""};
  EXPECT_FALSE(rig.turn.apply_asr_result(foreign, rig.facts, rig.windows, rig.ring, 0.01, 0.2).applied);
  EXPECT_TRUE(rig.turn.in_flight);

  // A transcription for the right ticket, identity and ASR identity.
  QwenQueue::Completion mine{s.ticket,
                             s.request.identity,
                             "s-turn-3",
                             QwenQueue::Outcome::transcribed,
                             "Could you turn the music down?",
                             50,
                             5,
                             ""};
  const AsrApplication a = rig.turn.apply_asr_result(mine, rig.facts, rig.windows, rig.ring, 0.01, 0.2);
  EXPECT_TRUE(a.applied);
  // It is applied with effects kind 4, and both in_flight and the pending request are cleared.
  EXPECT_EQ(a.effects.kind, 4);
  EXPECT_FALSE(rig.turn.in_flight);
  EXPECT_FALSE(rig.turn.asr_state.has_pending);

  AsrRig cancelled;
  const AsrSubmission c = cancelled.submit(kAsrPauseProbe);
  // A cancelled answer for the current job is not applied, yet it still ends the job: nothing is
  // left pending or in flight.
  QwenQueue::Completion none{c.ticket, c.request.identity, "s-turn-3", QwenQueue::Outcome::cancelled, "", 0, 0, ""};
  EXPECT_FALSE(
      cancelled.turn.apply_asr_result(none, cancelled.facts, cancelled.windows, cancelled.ring, 0.01, 0.2).applied);
  EXPECT_FALSE(cancelled.turn.asr_state.has_pending);
  EXPECT_FALSE(cancelled.turn.in_flight);
}

TEST(TurnAsr, EndpointTick) {
  AsrRig rig;
  auto c = rig.endpoint_callbacks();
  rig.turn.asr_state.stitched.text = "Could you turn the music down?";
  const VoiceLoopConfig settings;
  // The same confident score input is passed on every tick.
  const EndpointScoreInput confident{3, 1, true, 0.99, 900, 1};
  // Each tick sets the clock and passes the same 40, the 1,500 ms timeout and the same thresholds.
  auto tick = [&](double now) {
    rig.now = now;
    rig.turn.endpoint_tick(rig.commit, rig.windows, rig.close, confident, settings, rig.turn_windows, rig.pool,
                           rig.ring, rig.quiet, now, 40, 1'500, rig.facts, 0.01, 0.2, rig.repair, c, nullptr);
  };
  // Silence began at 2,000, so ticks at 2,030, 2,130 and 2,140 see 30, 130 and 140 ms of it.
  tick(2'030);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"endpoint 0"})) << "30 ms: no probe silence, no request yet";
  tick(2'130);
  EXPECT_TRUE(rig.turn.asr_state.has_pending) << "a speculative request at 120 ms of silence";
  EXPECT_EQ(rig.turn.asr_state.pending.kind, kAsrPauseProbe);
  EXPECT_EQ(rig.log[1], "silence 130");
  // With the confident input, the endpoint is reached at 140 ms of silence; the turn stays open
  // for the pending request's answer.
  tick(2'140);
  EXPECT_TRUE(rig.windows.endpointed) << "confident: 140 ms";
  EXPECT_EQ(rig.log.back(), "endpoint 1");
  EXPECT_TRUE(rig.commit.open) << "the pending request's answer ends the turn";
  // 3,640 is exactly 1,500 ms after the 2,140 endpoint and does not trigger the timeout; 3,641 is
  // past it, so the request is resubmitted as a timeout.
  tick(3'640);
  EXPECT_EQ(rig.turn.asr_state.pending.kind, kAsrPauseProbe) << "1,500 ms after the endpoint: not yet";
  tick(3'641);
  EXPECT_EQ(rig.turn.asr_state.pending.kind, kAsrSpeculativeTimeout);
  EXPECT_EQ(rig.timeouts.size(), 1u);
}

// At the endpoint with the pause's speculative result at hand: it is committed with the decision's
// reason, and no final request is made. Without one, a refused final request drops the turn.
TEST(TurnAsr, EndpointTickCommitsOrDrops) {
  const VoiceLoopConfig settings;
  const EndpointScoreInput confident{3, 1, true, 0.99, 900, 1};
  AsrRig rig;
  rig.turn.asr_state.stitched.text = "Could you turn the music down?";
  rig.turn.asr_state.probe_snapshot = snapshot(1, "could you turn the music down");
  // At 140 ms of silence, the confident tick reaches the endpoint with pause 1's snapshot at hand.
  rig.now = 2'140;
  rig.turn.endpoint_tick(rig.commit, rig.windows, rig.close, confident, settings, rig.turn_windows, rig.pool, rig.ring,
                         rig.quiet, rig.now, 40, 1'500, rig.facts, 0.01, 0.2, rig.repair, rig.endpoint_callbacks(),
                         nullptr);
  // The snapshot is reused: no request is pending, and the kind 3 commit uses the decision's
  // reason, confident, with the stitched text.
  EXPECT_FALSE(rig.turn.asr_state.has_pending);
  EXPECT_FALSE(rig.commit.open);
  ASSERT_GE(rig.log.size(), 3u);
  // The commit is second to last because the voice message follows it.
  EXPECT_EQ(rig.log[rig.log.size() - 2], "commit 3 confidentCould you turn the music down?");

  AsrRig refused;
  refused.turn.asr_state.stitched.text = "Could you turn the music down?";
  refused.turn.asr_state.filtered_probe_revision = 1;  // no speculative request in this pause
  // With the queue closed, the endpoint's tail request is refused.
  refused.queue.close();
  refused.now = 2'140;
  refused.turn.endpoint_tick(refused.commit, refused.windows, refused.close, confident, settings, refused.turn_windows,
                             refused.pool, refused.ring, refused.quiet, refused.now, 40, 1'500, refused.facts, 0.01,
                             0.2, refused.repair, refused.endpoint_callbacks(), nullptr);
  // One refusal, of the tail request, and the turn is dropped with reason qwen_unavailable.
  EXPECT_EQ(refused.rejected.size(), 1u);
  EXPECT_EQ(refused.rejected[0].kind, kAsrEndpointTail);
  EXPECT_EQ(refused.log.back(), "commit 2 qwen_unavailable");
  EXPECT_FALSE(refused.commit.open);
}

}  // namespace
}  // namespace pimlet
