/*
 * Tests how the companion runtime prefills its scripted brain while the human speaks, and what it
 * does with the answers. On speech start the runtime freezes a turn and sends that turn's context
 * followed by "HUMAN\n". Partial speech then extends the same prefix with the words heard so far.
 * Answers come back through prefill_done and are matched by ticket: stale ones are dropped,
 * refused or failed ones are retried, and the last words that arrived while one was in flight are
 * sent next. A separate idle path arms a timer with prepare_context, and tick sends a soft prefill
 * when the scene stayed calm and unchanged.
 */
#include "game/host/companion_runtime.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// ASSERT_TRUE inside a void helper ends only this helper, not the test, so a rejected snapshot
// still lets the calling test go on. Later loads pass seq 2 for their second snapshot.
void load_world(CompanionRuntimeProbe& runtime, WorldSnapshotBuilder world = {}, std::int64_t seq = 1) {
  ASSERT_TRUE(runtime.world.update(world.message(seq)));
}

// A runtime in a loaded world whose prefills reach the scripted brain.
std::unique_ptr<CompanionRuntimeProbe> live(CompanionRuntimeRig& rig) {
  // real_prefill routes prefills to the rig's scripted brain. The world must be loaded before
  // speech, because a turn's context is built from it.
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->real_prefill = true;
  load_world(*runtime);
  return runtime;
}

// The token counts and elapsed time are fixed, so a reported brain_prefill can be compared field
// for field: 420 becomes tokens, 400 reused, 20 computed and 35.5 ms.
brain::Typing answer(std::uint64_t ticket, bool skipped = false, std::string error = {}) {
  brain::Typing typing;
  typing.ticket = ticket;
  typing.typing.skipped = skipped;
  typing.typing.how = "decoded+kept";
  typing.typing.entry_tokens = 420;
  typing.typing.reused_tokens = 400;
  typing.typing.decoded_tokens = 20;
  typing.elapsed_ms = 35.5;
  typing.error = std::move(error);
  return typing;
}

// The heard words of each typing prefill the brain was given, after the turn's context.
Strings heard_words(const CompanionRuntimeRig& rig, const std::u16string& context) {
  Strings words;
  // A prefill that does not start with this turn's context plus "HUMAN\n" is kept with an "(other)
  // " mark, so a wrong prefix shows in the failure message instead of vanishing. The bare
  // speech-start prefill yields "".
  const std::string head = js_text::to_utf8(context) + "HUMAN\n";
  for (const test::ScriptedBrain::TypingCall& call : rig.conversation_rig.brain->typings) {
    words.push_back(call.text.starts_with(head) ? call.text.substr(head.size()) : "(other) " + call.text);
  }
  return words;
}

// --- speech start ---

TEST(CompanionSpeechStart, FreezesTheTurnAndPrefillsItsContext) {
  // A confirmed voice cuts the running reply. An unconfirmed one leaves it running. During dying
  // words the reply is neither cut nor a turn frozen, and the pending observation survives.
  struct Case {
    const char* what;
    bool confirmed;
    bool dying_words;
    bool reply_cut;
    bool turn_frozen;
  } cases[] = {
      {"confirmed voice", true, false, true, true},
      {"unconfirmed voice", false, false, false, true},
      {"during dying words", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    CompanionRuntime::Active reply;
    reply.request_id = "game:7";
    reply.dying_words = c.dying_words;
    runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 900);
    // A pending observation due at 1200 lets the test check that freezing a turn discards it.
    // Clearing sent leaves only the messages caused by speech_started.
    runtime->observation = CompanionRuntime::Observation{u"A door creaked.", false, 900, 0, u""};
    runtime->observation_due_at = 1200;
    rig.sent.clear();

    runtime->speech_started("T1", 1000, c.confirmed);
    EXPECT_EQ(runtime->active.has_value(), !c.reply_cut);
    EXPECT_EQ(!of_type(rig, "assistant_abort").empty(), c.reply_cut);
    if (c.reply_cut) {
      EXPECT_EQ(of_type(rig, "assistant_abort")[0]["reason"], "human speech");
    }
    if (!c.turn_frozen) {
      EXPECT_FALSE(runtime->turn);
      EXPECT_TRUE(runtime->prepared_turns.empty());
      EXPECT_TRUE(rig.conversation_rig.brain->typings.empty());
      EXPECT_TRUE(runtime->observation);
      continue;
    }
    ASSERT_TRUE(runtime->turn);
    // The frozen turn is also stored under its id, which is what lets a later speech_started with
    // the same id find it again.
    EXPECT_EQ(runtime->turn, runtime->prepared_turns.at("T1"));
    EXPECT_FALSE(runtime->observation);
    EXPECT_EQ(runtime->observation_due_at, -1);
    EXPECT_FALSE(runtime->context_stale);
    EXPECT_EQ(runtime->last_human_speech_at, 1000);
    const std::vector<Json> start = of_type(rig, "brain_prefill_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0], (Json{{"type", "brain_prefill_start"}, {"turnId", "T1"}, {"idle", false}, {"partial", false}}));
    EXPECT_EQ(heard_words(rig, runtime->turn->context), Strings{""});
    // A turn's prefill is not soft, unlike the idle one checked further down.
    EXPECT_FALSE(rig.conversation_rig.brain->typings[0].soft);
  }
}

// Once a stored turn has typed words, restarting speech under the same id returns the same shared
// turn and sends nothing new.
TEST(CompanionSpeechStart, AStoredTurnIsReusedAndNotPrefilledAgainOnceItHasWords) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->speech_started("T1", 1000, false);
  const std::shared_ptr<GameRuntime::Turn> first = runtime->turn;
  runtime->partial_speech("look", "T1", 1100);
  const std::size_t typed = rig.conversation_rig.brain->typings.size();
  runtime->speech_started("T1", 1200, false);
  EXPECT_EQ(runtime->turn, first);
  EXPECT_EQ(rig.conversation_rig.brain->typings.size(), typed);
}

TEST(CompanionSpeechStart, ATurnWhosePrefillWasReplacedTakesWordsAgain) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->speech_started("T1", 1000, false);
  runtime->partial_speech("look", "T1", 1100);
  runtime->speech_started("T2", 1200, false);
  // The first turn speaks on; its prefill was replaced, so its newer words go out at once.
  runtime->speech_started("T1", 1300, false);
  runtime->partial_speech("look there", "T1", 1400);
  const auto& typed = rig.conversation_rig.brain->typings;
  // Four prefills are expected: T1's start, "look", T2's start and "look there". T1's restart at
  // 1300 adds none because T1 already has words.
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_TRUE(typed.back().text.ends_with("HUMAN\nlook there"));
}

// --- heard words ---

TEST(CompanionPartialSpeech, NewerWordsWaitForTheAnswerInFlight) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->speech_started("T1", 1000, false);
  const std::u16string context = runtime->turn->context;

  // Only "look at th" goes out; later words wait because an answer is in flight. Trimming and the
  // dropped trailing period make both later partials "look at that". The T2 words are ignored
  // because T2 is not the open turn.
  runtime->partial_speech("look at th", "T1", 1100);
  runtime->partial_speech(" look at that ", "T1", 1200);
  runtime->partial_speech("look at that.", "T1", 1300);
  runtime->partial_speech("look at that and more", "T2", 1350);
  EXPECT_EQ(heard_words(rig, context), (Strings{"", "look at th"}));
  EXPECT_EQ(runtime->turn->heard, u"look at that");
  EXPECT_EQ(runtime->turn->pending_heard, u"look at that");
  EXPECT_TRUE(runtime->turn->prefilling);

  // The answer to the replaced first prefill is no longer awaited.
  runtime->prefill_done(answer(1001), 1390);
  EXPECT_TRUE(of_type(rig, "brain_prefill").empty());

  // prefixChars is the length of the UTF-16 context, and partial is true because words followed
  // the prefix. Answering 1002 sends the pending words at once and empties pending_heard.
  runtime->prefill_done(answer(1002), 1400);
  const std::vector<Json> done = of_type(rig, "brain_prefill");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (Json{{"type", "brain_prefill"},
                           {"turnId", "T1"},
                           {"idle", false},
                           {"partial", true},
                           {"how", "decoded+kept"},
                           {"tokens", 420},
                           {"reused", 400},
                           {"computed", 20},
                           {"ms", 35.5},
                           {"prefixChars", context.size()}}));
  EXPECT_EQ(heard_words(rig, context), (Strings{"", "look at th", "look at that"}));
  EXPECT_EQ(runtime->turn->pending_heard, u"");

  // With nothing pending, the last answer clears both the turn's prefilling flag and the runtime's
  // prefill.
  runtime->prefill_done(answer(1003), 1500);
  EXPECT_FALSE(runtime->turn->prefilling);
  EXPECT_FALSE(runtime->prefill);
}

TEST(CompanionPartialSpeech, TrailingMarksAndBlanksAreNoWords) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->speech_started("T1", 1000, false);
  // Empty, blank and punctuation-only partials add no prefill, so the count stays at the
  // speech-start one.
  for (const char* partial : {"", "  ", "...", "?!\u2026\n\t, ;:"}) runtime->partial_speech(partial, "T1", 1100);
  EXPECT_EQ(rig.conversation_rig.brain->typings.size(), 1u);
  // Trailing comma, ellipsis, space and newline are stripped, leaving "well".
  runtime->partial_speech("well,\u2026 \n", "T1", 1200);
  EXPECT_EQ(runtime->turn->heard, u"well");
}

// --- answers, retries and drops ---

TEST(CompanionPrefill, ARefusedPrefillIsRetriedEvery100MsUpTo40Attempts) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // Every prefill is refused. After the first attempt at 1000, retry_at is 1000 + 100 = 1100.
  rig.conversation_rig.brain->script().refuse_typings = 1000;
  runtime->speech_started("T1", 1000, false);
  runtime->partial_speech("sit", "T1", 1000);
  ASSERT_TRUE(runtime->prefill);
  EXPECT_EQ(runtime->prefill->retry_at, 1100);
  // At 1099 no retry is due yet, so there are only two typings: speech start and the first word
  // attempt.
  runtime->tick(1099);
  EXPECT_EQ(rig.conversation_rig.brain->typings.size(), 2u);
  double now = 1100;
  // Ticks at 1100, 1200 and so on give 39 retries until the 40th attempt. The later ticks send
  // nothing, so the total is 1 + 1 + 39 = 41.
  for (int i = 0; i < 60; ++i, now += 100) runtime->tick(now);
  // Speech start's own prefill, then the words' first attempt and its 39 retries.
  EXPECT_EQ(rig.conversation_rig.brain->typings.size(), 41u);
  EXPECT_TRUE(rig.conversation_rig.brain->typings.back().text.ends_with("HUMAN\nsit"));
  EXPECT_FALSE(runtime->prefill);
  EXPECT_FALSE(runtime->turn->prefilling);
  // Retries send no new brain_prefill_start, only the two original prefills do.
  EXPECT_EQ(of_type(rig, "brain_prefill_start").size(), 2u);
}

TEST(CompanionPrefill, FailedAnswers) {
  struct Case {
    const char* what;
    bool idle;
    bool skipped;
    std::string error;
    std::int32_t attempts;
    bool retried;
  } cases[] = {
      {"skipped", false, true, "", 1, true},
      {"with an error", false, false, "model busy", 1, true},
      {"the 40th attempt", false, true, "", 40, false},
      {"idle", true, true, "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->is_calm_answer = true;
    runtime->speech_started("T1", 1000, false);
    // This replaces the turn's prefill with an idle one over a context without a turn id.
    if (c.idle) runtime->start_prefill(runtime->turn_context(std::nullopt, u"", 1000), u"", true, 1000);
    // Setting attempts directly stands in for earlier refusals, so the 40-attempt limit can be hit
    // in one answer.
    runtime->prefill->attempts = c.attempts;
    const std::uint64_t ticket = runtime->prefill->ticket;
    runtime->prefill_done(answer(ticket, c.skipped, c.error), 1200);
    EXPECT_TRUE(of_type(rig, "brain_prefill").empty());
    EXPECT_EQ(runtime->prefill.has_value(), c.retried);
    if (c.retried) {
      // The retry is due 100 ms after the failed answer at 1200 and is marked as not yet
      // submitted.
      EXPECT_EQ(runtime->prefill->retry_at, 1300);
      EXPECT_FALSE(runtime->prefill->submitted);
    }
  }
}

TEST(CompanionPrefill, AnAnswerNoLongerWantedIsDropped) {
  struct Case {
    const char* what;
    void (*change)(CompanionRuntimeProbe&);
  } cases[] = {
      {"the reply was cancelled", [](CompanionRuntimeProbe& r) { r.cancel_reply("superseded", 1100); }},
      {"an older generation", [](CompanionRuntimeProbe& r) { ++r.generation; }},
      {"another turn speaks", [](CompanionRuntimeProbe& r) { r.turn = r.turn_context("T9", u"", 1100); }},
      {"a reply began",
       [](CompanionRuntimeProbe& r) {
         CompanionRuntime::Active reply;
         reply.request_id = "game:9";
         r.begin_reply(std::move(reply), {{"type", "assistant_start"}}, 1100);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->speech_started("T1", 1000, false);
    const std::shared_ptr<GameRuntime::Turn> spoken = runtime->turn;
    runtime->partial_speech("look", "T1", 1050);
    runtime->partial_speech("look there", "T1", 1060);
    c.change(*runtime);
    // The unwanted answer is dropped without a report, and the pending "look there" is never sent,
    // so only two typings exist.
    runtime->prefill_done(answer(1002), 1200);
    EXPECT_TRUE(of_type(rig, "brain_prefill").empty());
    EXPECT_FALSE(runtime->prefill);
    EXPECT_FALSE(spoken->prefilling);
    EXPECT_EQ(rig.conversation_rig.brain->typings.size(), 2u);
  }
}

// --- the idle context ---

TEST(CompanionPrefill, TheIdleContextIsPrefilledOnlyWhenItHeldFor600Ms) {
  struct Case {
    const char* what;
    bool world_changed;
    bool calm;
    bool prefilled;
  } cases[] = {
      {"unchanged", false, true, true},
      {"the scene moved", true, true, false},
      {"no longer calm", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->is_calm_answer = true;
    // Arming sets context_until to now + 600 = 1600.
    runtime->prepare_context(1000);
    ASSERT_TRUE(runtime->prepared_context);
    EXPECT_EQ(runtime->context_until, 1600);
    // Armed once: a second call waits for the first check.
    runtime->prepare_context(1300);
    EXPECT_EQ(runtime->context_until, 1600);
    // The scene changes in a second snapshot with seq 2 after arming.
    if (c.world_changed) load_world(*runtime, WorldSnapshotBuilder().scene("cave", "the cave"), 2);
    runtime->is_calm_answer = c.calm;
    runtime->tick(1599);
    EXPECT_TRUE(rig.conversation_rig.brain->typings.empty());
    // At 1600 the check runs once and disarms. Only an unchanged, calm scene sends a prefill,
    // which clears context_stale; otherwise context_stale stays true.
    runtime->tick(1600);
    EXPECT_EQ(runtime->context_until, -1);
    EXPECT_EQ(runtime->context_stale, !c.prefilled);
    ASSERT_EQ(rig.conversation_rig.brain->typings.size(), c.prefilled ? 1u : 0u);
    if (!c.prefilled) continue;
    EXPECT_TRUE(rig.conversation_rig.brain->typings[0].soft);
    // The idle prefill is the prepared context plus "HUMAN\n" with no words, sent soft with an
    // empty turnId.
    EXPECT_EQ(rig.conversation_rig.brain->typings[0].text, js_text::to_utf8(*runtime->prepared_context) + "HUMAN\n");
    EXPECT_EQ(of_type(rig, "brain_prefill_start")[0],
              (Json{{"type", "brain_prefill_start"}, {"turnId", ""}, {"idle", true}, {"partial", false}}));

    // A calm world reports the idle answer; a busy one drops it.
    runtime->prefill_done(answer(1001), 1700);
    EXPECT_EQ(of_type(rig, "brain_prefill").size(), 1u);
    EXPECT_FALSE(runtime->prefill);
  }
}

TEST(CompanionPrefill, NothingIsPreparedWhileTheContextIsFreshOrTheWorldBusy) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // A busy world prepares nothing.
  runtime->is_calm_answer = false;
  runtime->prepare_context(1000);
  EXPECT_FALSE(runtime->prepared_context);
  runtime->is_calm_answer = true;
  // A context that is not stale prepares nothing and does not arm the timer either.
  runtime->context_stale = false;
  runtime->prepare_context(1000);
  EXPECT_FALSE(runtime->prepared_context);
  EXPECT_EQ(runtime->context_until, -1);
}

}  // namespace
}  // namespace pimlet
