/*
 * Exercises AsrResultState, the per-turn record that admits one pending ASR request at a time,
 * applies its result and reports effects. It also covers the free helpers for identity counting,
 * time and sample checks, rolling-range planning and repair-text choice. The Turn fixture drives
 * the order the state needs: reset a turn id, advance request_counter through next_asr_identity,
 * fill pending and set has_pending, then pass apply an AsrResultInput carrying the same turn id
 * and identity. The tests check the effect codes apply returns and that a thrown error poisons the
 * state until the next reset.
 */
#include "ear/turn/asr_result_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "ear/pcm/pcm_ring_buffer.h"
#include "ear/turn/turn_coordinates.h"

namespace pimlet {
namespace {

// Builds a sine of n samples with peak 0.3 and a period of 40 samples. The peak sits well above
// the 0.02 evidence threshold the fixture sets, unlike the silent buffers used in later tests.
std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3F * static_cast<float>(std::sin(std::numbers::pi * i / 20.0));
  return out;
}

// A state for turn "t-1" waiting for request 1 over [0, 16000).
struct Turn {
  AsrResultState state;
  // Sixteen thousand samples, matching the [0, 16000) range written into every pending request by
  // submit.
  std::vector<float> audio = tone(16000);

  // The constructor submits at once, so request 1 is already pending when the Turn exists; kind
  // and continuation pass straight into that request.
  explicit Turn(AsrRequestKind kind = kAsrRolling, bool continuation = false) {
    state.reset("t-1");
    submit(kind, continuation);
  }
  // The counter is advanced before the request is built, so the first submit after reset gets
  // identity 1 and each later one the next number. The request is stamped with the current
  // revision and turn_counter so apply can match it.
  void submit(AsrRequestKind kind, bool continuation = false) {
    next_asr_identity(state.request_counter);
    state.pending = AsrPendingRequest{state.request_counter, state.revision,    kind, 0, 16000, 500.0,
                                      continuation,          state.turn_counter};
    state.has_pending = true;
  }
  // Turn id and identity are copied from the pending request, so the result is admitted unless a
  // test spoils a field. samples points into this Turn's own buffer, so the input must not outlive
  // the Turn. t3 and t4 reappear as a probe snapshot's run_ms and wait_ms.
  AsrResultInput input(std::string_view text, bool commit = false) const {
    AsrResultInput in;
    in.turn_id = state.turn_id;
    in.text = text;
    in.identity = state.pending.identity;
    in.commit_requested = commit;
    in.samples = audio.data();
    in.sample_count = audio.size();
    in.evidence_threshold = 0.02;
    in.evidence_floor = 0.001;
    in.t0 = 1000;
    in.t1 = 1200;
    in.t2 = 1200;
    in.t3 = 80;
    in.t4 = 5;
    return in;
  }
};

// Turn ids must be 1 to 256 bytes long. A valid reset increments turn_counter and clears every
// other field set below.
TEST(AsrResultState, ResetStartsATurn) {
  AsrResultState s;
  s.reset(std::string(256, 'a'));
  EXPECT_EQ(s.turn_counter, 1U);
  s.request_counter = 4;
  s.revision = 2;
  s.reference_ms = 90;
  s.endpoint_ms = 3;
  s.has_pending = true;
  s.poisoned = true;
  s.stitched.text = "x";
  s.stitched.end_sample = 5;
  s.probe_snapshot.emplace();
  // Both a 257-byte id and an empty id throw length_error and leave counters and the poisoned flag
  // as they were, so the id is checked before anything is cleared.
  for (const std::string& bad : {std::string(257, 'a'), std::string()}) {
    EXPECT_THROW(s.reset(bad), std::length_error);
    EXPECT_EQ(s.turn_counter, 1U);
    EXPECT_EQ(s.request_counter, 4U);
    EXPECT_TRUE(s.poisoned);
  }
  s.reset("t-2");
  EXPECT_EQ(s.turn_id, "t-2");
  EXPECT_EQ(s.turn_counter, 2U);
  EXPECT_EQ(s.request_counter, 0U);
  EXPECT_EQ(s.revision, 0U);
  EXPECT_EQ(s.reference_ms, 0.0);
  EXPECT_FALSE(s.endpoint_ms || s.has_pending || s.poisoned || s.probe_snapshot || s.stitched.end_sample);
  EXPECT_TRUE(s.stitched.text.empty());

  // At kAsrIdentityLimit the next increment would pass the limit, so reset throws overflow_error
  // and keeps the previous turn id and counter.
  s.turn_counter = kAsrIdentityLimit;
  try {
    s.reset("t-3");
    ADD_FAILURE();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "ASR identity exhausted");
  }
  EXPECT_EQ(s.turn_id, "t-2");
  EXPECT_EQ(s.turn_counter, kAsrIdentityLimit);
}

// A result naming another turn is expected as kind 0, and one with a non-pending identity as kind
// 1. Neither yields text, request, verdict or stitch, and the pending request survives both.
TEST(AsrResultState, AdmitsOnlyThePendingRequest) {
  Turn t;
  AsrResultInput other = t.input("hello there");
  other.turn_id = "t-0";
  AsrResultInput stale = t.input("hello there");
  stale.identity = 9;
  for (const auto& [in, kind] : {std::pair{other, 0}, std::pair{stale, 1}}) {
    const AsrResultEffects fx = t.state.apply(in);
    EXPECT_EQ(fx.kind, kind);
    EXPECT_EQ(fx.intent, 0);
    EXPECT_TRUE(fx.text.empty());
    EXPECT_FALSE(fx.request || fx.verdict || fx.stitch);
    EXPECT_TRUE(t.state.has_pending);
  }
  // clear_pending drops the request only when the identity matches and reports whether it did.
  // Afterwards even the formerly correct identity is stale, giving kind 1.
  EXPECT_FALSE(t.state.clear_pending(9));
  EXPECT_TRUE(t.state.has_pending);
  EXPECT_TRUE(t.state.clear_pending(1));
  EXPECT_FALSE(t.state.has_pending);
  EXPECT_EQ(t.state.apply(t.input("hello there")).kind, 1);
}

// A failed result consumes the request whatever its text or timing. apply returns kind 2 with the
// request echoed back, clears has_pending, records identity 1 as applied and does not poison. The
// intent follows commit_requested: 1 with it, 0 without.
TEST(AsrResultState, FailedResultConsumesTheRequest) {
  for (const bool commit : {false, true}) {
    Turn t(kAsrEndpointTail);
    AsrResultInput in = t.input("ignored", commit);
    in.failed = true;
    in.t0 = std::nan("");  // never checked for a failure
    const AsrResultEffects fx = t.state.apply(in);
    EXPECT_EQ(fx.kind, 2);
    EXPECT_EQ(fx.intent, commit ? 1 : 0);
    ASSERT_TRUE(fx.request);
    EXPECT_EQ(fx.request->identity, 1U);
    EXPECT_FALSE(t.state.has_pending);
    EXPECT_EQ(t.state.applied_identity, 1U);
    EXPECT_FALSE(t.state.poisoned);
  }
}

// Each case applies one admitted result. A verdict and the ignored flag appear exactly when the
// result kind is 3, and publish holds only when a stitch exists and is not suppressed. Blank text
// still gives kind 4 with stitch code 0, while "." gives kind 3 and no stitch.
TEST(AsrResultState, StitchesAndDecidesTheTurn) {
  struct Case {
    const char* name;
    AsrRequestKind kind;
    bool commit;
    const char* text;
    std::int32_t result_kind;
    std::int32_t intent;
    std::int32_t stitch_code;  // -1 for none
  };
  const Case cases[] = {
      {"rolling", kAsrRolling, false, "hello there", 4, 7, 1},
      {"rolling at the end", kAsrRolling, true, "hello there", 4, 6, 1},
      {"tail commits", kAsrEndpointTail, true, "hello there", 4, 2, 2},
      {"blank tail", kAsrEndpointTail, true, " \t ", 4, 5, 0},
      {"blank rolling", kAsrRolling, false, "   ", 4, 7, 0},
      {"punctuation dropped", kAsrEndpointTail, true, ".", 3, 3, -1},
      {"punctuation ignored", kAsrRolling, false, ".", 3, 7, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t(c.kind);
    const AsrResultEffects fx = t.state.apply(t.input(c.text, c.commit));
    EXPECT_EQ(fx.kind, c.result_kind);
    EXPECT_EQ(fx.intent, c.intent);
    EXPECT_EQ(fx.stitch.has_value(), c.stitch_code >= 0);
    if (fx.stitch) {
      EXPECT_EQ(fx.stitch->code, c.stitch_code);
    }
    EXPECT_EQ(fx.verdict.has_value(), c.result_kind == 3);
    EXPECT_EQ(fx.ignored, c.result_kind == 3);
    EXPECT_EQ(fx.publish, fx.stitch && !fx.stitch->suppressed);
    EXPECT_FALSE(t.state.poisoned);
  }

  // A filtered tail after stitched text still commits it; a hallucination alone drops the turn.
  Turn t;
  // The first rolling result stitches "hello there"; the tail submitted next takes identity 2.
  t.state.apply(t.input("hello there"));
  t.submit(kAsrEndpointTail);
  EXPECT_EQ(t.state.apply(t.input("Um.", true)).intent, 2);
  Turn alone(kAsrEndpointTail);
  AsrResultInput quiet = alone.input("Thank you.", true);
  // Zero samples and a zero floor leave the phrase with no measured audio behind it; the expected
  // verdict reason is 2 and the intent 4.
  quiet.sample_count = 0;
  quiet.evidence_floor = 0;
  const AsrResultEffects fx = alone.state.apply(quiet);
  ASSERT_TRUE(fx.verdict);
  EXPECT_EQ(fx.verdict->reason, 2U);
  EXPECT_EQ(fx.intent, 4);
}

// A pause probe counts as current only while reference_ms is nonzero. Its result is then kept as a
// snapshot holding the text, the stitched text, t3 and t4 as run and wait times, and the pending
// range's end, 16000.
TEST(AsrResultState, PauseProbeOfTheCurrentPauseIsKept) {
  Turn t(kAsrPauseProbe);
  t.state.reference_ms = 700;  // a pause is in progress
  const AsrResultEffects fx = t.state.apply(t.input("hello there"));
  EXPECT_EQ(fx.intent, 7);
  EXPECT_FALSE(fx.reference_unset);
  ASSERT_TRUE(t.state.probe_snapshot);
  EXPECT_EQ(t.state.probe_snapshot->text, "hello there");
  EXPECT_EQ(t.state.probe_snapshot->stitched_text, t.state.stitched.text);
  // When not aligned, the stitch code is stored offset by 32; a code of 1 would be kept as 33.
  EXPECT_EQ(t.state.probe_snapshot->stitch_code, fx.stitch->aligned ? fx.stitch->mode : fx.stitch->code + 32);
  EXPECT_EQ(t.state.probe_snapshot->run_ms, 80.0);
  EXPECT_EQ(t.state.probe_snapshot->wait_ms, 5.0);
  EXPECT_EQ(t.state.probe_snapshot->end_sample_stitched, 16000U);

  // A rejected probe records its revision instead.
  t.submit(kAsrPauseProbe);
  // The "?" probe is rejected as kind 3, and filtered_probe_revision records 0, the revision
  // submit stamped into this probe.
  EXPECT_EQ(t.state.apply(t.input("?")).kind, 3);
  EXPECT_EQ(t.state.filtered_probe_revision, 0U);

  // Without a pause the probe is not current.
  Turn speaking(kAsrPauseProbe);
  // reference_ms stays 0 after reset, so the result reports reference_unset and no snapshot is
  // stored.
  const AsrResultEffects live = speaking.state.apply(speaking.input("hello there"));
  EXPECT_TRUE(live.reference_unset);
  EXPECT_FALSE(speaking.state.probe_snapshot);
}

TEST(AsrResultState, MeasuresTheRequestInTheRing) {
  // With no sample pointer, apply reads the request's range from the ring. 30000 zeros go into a
  // ring built with 20000, and [26000, 30000) lies at the newest end, so the silence gives verdict
  // reason 3 with no active frames.
  audio::PcmRingBuffer ring(20000);
  const auto quiet = std::vector<float>(30000, 0.0F);
  ring.append(quiet.data(), quiet.size());
  Turn t;
  t.state.pending.start_sample = 26000;
  t.state.pending.end_sample = 30000;
  AsrResultInput in = t.input("hello there");
  in.samples = nullptr;
  in.sample_count = 0;
  in.ring = &ring;
  in.t0 = 150;  // short speech: measured in detail, and silence is no speech
  const AsrResultEffects fx = t.state.apply(in);
  ASSERT_TRUE(fx.verdict);
  EXPECT_EQ(fx.verdict->reason, 3U);
  EXPECT_EQ(fx.verdict->active_frames, 0U);
}

// Each case throws from apply after the pending request is consumed. The state then refuses even a
// well-formed result with logic_error until reset, which still increments turn_counter and makes
// apply succeed again.
TEST(AsrResultState, FailuresAfterConsumingPoison) {
  // One sample more than the evidence limit; the check at the end shows that one fewer is
  // accepted.
  const std::vector<float> big(19'200'001, 0.0F);
  // A tiny ring serves only as a second audio source beside samples in the "two sources" case.
  audio::PcmRingBuffer ring(16);
  struct Case {
    const char* name;
    void (*spoil)(AsrResultInput&, const std::vector<float>&, const audio::PcmRingBuffer&);
    const char* message;
  };
  const Case cases[] = {
      {"long text", [](AsrResultInput&, const std::vector<float>&, const audio::PcmRingBuffer&) {},
       "ASR result exceeds 64 KiB"},
      {"timing", [](AsrResultInput& in, const std::vector<float>&, const audio::PcmRingBuffer&) { in.t4 = -1; },
       "Invalid ASR result timing"},
      {"two sources",
       [](AsrResultInput& in, const std::vector<float>&, const audio::PcmRingBuffer& r) { in.ring = &r; },
       "Ambiguous ASR audio source"},
      {"too much audio",
       [](AsrResultInput& in, const std::vector<float>& b, const audio::PcmRingBuffer&) {
         in.samples = b.data();
         in.sample_count = b.size();
       },
       "ASR evidence sample limit"},
      {"bad threshold",
       [](AsrResultInput& in, const std::vector<float>&, const audio::PcmRingBuffer&) {
         in.evidence_threshold = std::nan("");
       },
       "Invalid evidence threshold/peak"},
  };
  const std::string long_text(65537, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    // Only the long-text case swaps in 65537 bytes, one past 64 KiB (65536). The others keep short
    // text, so the spoiled field alone causes the throw.
    AsrResultInput in = t.input(std::string_view(c.name) == "long text" ? std::string_view(long_text) : "hi there");
    c.spoil(in, big, ring);
    try {
      t.state.apply(in);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(t.state.poisoned);
    EXPECT_FALSE(t.state.has_pending);
    t.submit(kAsrRolling);
    try {
      t.state.apply(t.input("hello there"));
      ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "ASR result state requires reset");
    }
    // A poisoned state keeps its turn_counter, so the reset below is expected to add exactly one.
    const std::uint64_t counter = t.state.turn_counter;
    t.state.reset("t-2");
    EXPECT_EQ(t.state.turn_counter, counter + 1);
    t.submit(kAsrRolling);
    AsrResultInput fine = t.input("hello there");
    EXPECT_EQ(t.state.apply(fine).kind, 4);
  }

  // Exactly twenty minutes of evidence are measured.
  Turn t;
  AsrResultInput in = t.input("hello there");
  in.samples = big.data();
  // 19'200'000 samples, exactly at the limit, are measured and applied as kind 4.
  in.sample_count = big.size() - 1;
  EXPECT_EQ(t.state.apply(in).kind, 4);
}

// next_asr_identity may reach kAsrIdentityLimit itself but throws on the step beyond and leaves
// the counter unchanged. check_asr_sample likewise accepts the limit and refuses anything above
// it, up to the largest uint64.
TEST(AsrChecks, RefuseBadValues) {
  std::uint64_t counter = kAsrIdentityLimit - 1;
  next_asr_identity(counter);
  EXPECT_EQ(counter, kAsrIdentityLimit);
  EXPECT_THROW(next_asr_identity(counter), std::overflow_error);
  EXPECT_EQ(counter, kAsrIdentityLimit);

  AsrResultState s;
  // A negative time is refused and leaves endpoint_ms unset, while zero is stored. Infinite and
  // NaN times are refused by the other checks.
  EXPECT_THROW(set_asr_time(s, -0.5), std::invalid_argument);
  EXPECT_FALSE(s.endpoint_ms);
  set_asr_time(s, 0);
  EXPECT_EQ(s.endpoint_ms, 0.0);
  EXPECT_THROW(check_asr_time(INFINITY), std::invalid_argument);
  EXPECT_THROW(check_repair_time(std::nan("")), std::invalid_argument);
  EXPECT_NO_THROW(check_asr_sample(kAsrIdentityLimit));
  EXPECT_THROW(check_asr_sample(kAsrIdentityLimit + 1), std::out_of_range);
  EXPECT_THROW(check_asr_sample(~std::uint64_t{0}), std::out_of_range);
}

TEST(NextAsrRange, PlansRollingRequests) {
  const RollingWindows w;
  TurnCoordinates turn;
  turn.open = true;
  turn.start_sample = 1000;
  // Too little speech, then too little audio past the window and margin.
  EXPECT_FALSE(next_asr_range(w, turn, 100'000, 1799, 5000));
  EXPECT_FALSE(next_asr_range(w, turn, 1000 + 35'200 + 6'400 - 1, 2000, 5000));
  // The first range is one window from the turn start, [1000, 36200), and the call time 5000 is
  // recorded in rolling_ms.
  auto first = next_asr_range(w, turn, 1000 + 35'200 + 6'400, 2000, 5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_sample, 1000U);
  EXPECT_EQ(first->end_sample, 36'200U);
  EXPECT_EQ(turn.rolling_ms, 5000.0);
  // The interval holds back the next one; then it moves by a hop.
  EXPECT_FALSE(next_asr_range(w, turn, 200'000, 3000, 6199));
  auto second = next_asr_range(w, turn, 200'000, 3000, 6200);
  ASSERT_TRUE(second);
  // The end moves 19200 samples, from 36200 to 55400, and the start trails it by one window.
  EXPECT_EQ(second->end_sample, 55'400U);
  EXPECT_EQ(second->start_sample, 55'400U - 35'200U);

  // A first request with a pre-roll start begins there.
  TurnCoordinates pre;
  pre.open = true;
  pre.start_sample = 8000;
  pre.first_request_start = 6000;
  // Only the start moves back to the pre-roll 6000; the end stays one window past start_sample,
  // 8000 + 35200 = 43200.
  auto p = next_asr_range(w, pre, 100'000, 2000, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start_sample, 6000U);
  EXPECT_EQ(p->end_sample, 43'200U);

  // Either an ended turn or a busy ASR blocks planning, even with the same inputs that plan a
  // range above.
  for (auto flag : {&TurnCoordinates::ended, &TurnCoordinates::asr_busy}) {
    TurnCoordinates c = pre;
    c.*flag = true;
    EXPECT_FALSE(next_asr_range(w, c, 100'000, 2000, 0));
  }
  TurnCoordinates bad = pre;
  // A sample position of 2^52 is refused with out_of_range, whether in stitched_end_sample or as
  // the third argument.
  bad.stitched_end_sample = std::uint64_t{1} << 52;
  EXPECT_THROW(next_asr_range(w, bad, 100'000, 2000, 0), std::out_of_range);
  EXPECT_THROW(next_asr_range(w, pre, std::uint64_t{1} << 52, 2000, 0), std::out_of_range);
  bad = pre;
  bad.rolling_ms = -1;
  EXPECT_THROW(next_asr_range(w, bad, 100'000, 2000, 0), std::invalid_argument);
  EXPECT_THROW(next_asr_range(w, pre, 100'000, std::nan(""), 0), std::invalid_argument);
}

// Time now is 1000. The ending turn's text is trimmed, and its gap is 1000 - 800 = 200. A previous
// turn at 400, gap 600, falls in the general window (reason 1). One at 0, gap 1000, qualifies only
// when its text lacks the final period (reason 2) or the call is flagged (reason 3). An empty
// previous text yields nothing even when flagged.
TEST(ChooseRepairText, PicksTheTextARepairWorksOn) {
  const RepairWindows w;
  const RepairCurrentTurn idle{5, false, false, "", 0};
  const RepairCurrentTurn ending{5, true, true, "  turn it up  ", 800};
  struct Case {
    const char* name;
    RepairCurrentTurn current;
    std::optional<RepairPreviousTurn> previous;
    bool flagged;
    std::optional<std::int32_t> reason;
  };
  const RepairPreviousTurn finished{4, "Turn on the lights.", 0};
  const RepairPreviousTurn unfinished{4, "Turn on the", 0};
  const Case cases[] = {
      {"current wins", ending, finished, true, 0},
      {"general window", idle, RepairPreviousTurn{4, "Turn on the lights.", 400}, false, 1},
      {"unfinished", idle, unfinished, false, 2},
      {"flagged", idle, finished, true, 3},
      {"neither", idle, finished, false, std::nullopt},
      {"none", idle, std::nullopt, true, std::nullopt},
      {"empty previous", idle, RepairPreviousTurn{4, "", 900}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = choose_repair_text(w, c.current, c.previous, 1000, c.flagged);
    ASSERT_EQ(src.has_value(), c.reason.has_value());
    if (!src) continue;
    EXPECT_EQ(src->reason, *c.reason);
    if (*c.reason == 0) {
      EXPECT_EQ(src->text, "turn it up");
      EXPECT_EQ(src->gap_ms, 200.0);
      EXPECT_FALSE(src->from_previous);
    } else {
      EXPECT_EQ(src->text, c.previous->text);
      EXPECT_TRUE(src->from_previous);
      EXPECT_EQ(src->within_general, *c.reason == 1);
      EXPECT_EQ(src->previous_unfinished, *c.reason == 2);
      EXPECT_EQ(src->gap_ms, 1000.0 - c.previous->time_ms);
    }
  }
  // A negative time gives invalid_argument, and a previous text of 65537 bytes gives length_error.
  EXPECT_THROW(choose_repair_text(w, idle, finished, -1, false), std::invalid_argument);
  EXPECT_THROW(choose_repair_text(w, idle, RepairPreviousTurn{4, std::string(65537, 'a'), 0}, 0, false),
               std::length_error);
}

}  // namespace
}  // namespace pimlet
