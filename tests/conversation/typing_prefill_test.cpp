/*
 * Tests the prefill side of Conversation: the text sent to the brain ahead of a turn, the warm-up
 * prefill scheduled from the jar's state block, and the typed-turn prefill driven by human_typing
 * page messages. The TypingPrefill fixture builds a jar-mode conversation with silent speech.
 * Tests drive it with set_state_block, page messages, tick and direct state changes through
 * ConversationTestAccess, then inspect the typings the brain double recorded. The last test checks
 * which states make busy and busy_for_review true.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;

struct TypingPrefill : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  // Builds and attaches a jar-mode conversation and clears what attach sent. Tests that replace
  // the rig call it again.
  void start() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    Access::jar_mode(*conversation) = true;
    rig.attach(*conversation);
    rig.sent.clear();
  }
  // Feeds a JSON object to the conversation as the serialized text the page would send.
  void page(const nlohmann::json& message, double now) { conversation->on_page_message(message.dump(), now); }
};

TEST_F(TypingPrefill, PrefillTextAndTheSummoningCue) {
  start();
  const std::string cue = catalog_text(116);
  ASSERT_FALSE(cue.empty());
  // One listed summoning turn with a limit of 1 puts the summoning at its limit.
  Access::summoning(*conversation).turns = std::vector<std::u16string>{u"native:a"};
  Access::summoning(*conversation).limit = 1;

  Conversation::PreparedTurn turn;
  turn.prompt = u"STATE\n";
  turn.time_stamp = "[Local time: x]\n";
  struct Case {
    bool slot;
    const char* id;
    std::string expected;
  };
  const Case cases[] = {
      {true, "native:a", cue + "HUMAN\n[Local time: x]\nhi"},      // listed: the cue even at the limit
      {true, "native:b", "HUMAN\n[Local time: x]\nhi"},            // new at the limit: none
      {true, "", "HUMAN\n[Local time: x]\nhi"},                    // no id at the limit: none
      {false, "native:b", "STATE\nHUMAN\n[Local time: x]\nhi"},    // without the slot the context leads
  };
  for (const Case& c : cases) {
    turn.context_slot = c.slot;
    EXPECT_EQ(conversation->prefill_text(turn, u"hi", c.id), c.expected) << c.slot << c.id;
  }
  Access::summoning(*conversation).limit = 5;
  turn.context_slot = true;
  EXPECT_EQ(conversation->prefill_text(turn, u"", ""), cue + "HUMAN\n[Local time: x]\n") << "below the limit";
  EXPECT_EQ(Access::summoning(*conversation).turns->size(), 1u) << "the prefill only looks";

  // With the context slot, the prompt goes into the typing's context record rather than its text,
  // and the true argument makes the typing soft.
  conversation->submit_prefill(turn, "HUMAN\n", true);
  ASSERT_TRUE(rig.brain->typings.back().context);
  EXPECT_EQ(rig.brain->typings.back().context->words, "STATE\n") << "the prompt context goes in the context record";
  EXPECT_TRUE(rig.brain->typings.back().soft);
  turn.context_slot = false;
  conversation->submit_prefill(turn, "x", false);
  EXPECT_FALSE(rig.brain->typings.back().context);
}

TEST_F(TypingPrefill, StateBlockIsStoredTrimmedAndSchedulesTheWarmUp) {
  start();
  Access::set_clock(*conversation, 10000);
  // Trailing spaces and the CR are trimmed and the trailing blank line is dropped, leaving one
  // line ending in one newline. With the clock at 10000 and no valid warm-up yet, the warm-up is
  // due at 11000.
  conversation->set_state_block("mood=asleep  \r\n\n", false);
  EXPECT_EQ(Access::jar_state(*conversation), u"mood=asleep\n");
  EXPECT_EQ(Access::warm_up_due(*conversation), 11000) << "no valid warm-up: 1000 ms";
  EXPECT_EQ(Access::warm_up_reference(*conversation), 10000);

  Access::warm_up_due(*conversation) = -1;
  Access::set_clock(*conversation, 12000);
  // The block is unchanged, so neither the due time nor the reference of 10000 moves.
  conversation->set_state_block("mood=asleep\n", false);
  EXPECT_EQ(Access::warm_up_due(*conversation), -1) << "the same block reschedules nothing";
  EXPECT_EQ(Access::warm_up_reference(*conversation), 10000);

  Access::warmed(*conversation) = true;
  conversation->set_state_block("mood=happy", false);
  // The clock is still 12000, so 12000 + 4000 = 16000.
  EXPECT_EQ(Access::warm_up_due(*conversation), 16000) << "after a valid warm-up: 4000 ms";
  conversation->set_state_block("mood=happy", true);
  EXPECT_EQ(Access::warm_up_due(*conversation), -1) << "away: no warm-up";
  // An incomplete UTF-8 sequence throws std::invalid_argument before the stored state changes.
  EXPECT_THROW(conversation->set_state_block("bad \xC3", false), std::invalid_argument);
  EXPECT_EQ(Access::jar_state(*conversation), u"mood=happy\n") << "invalid text leaves the state";
  conversation->set_state_block("   \n", false);
  EXPECT_EQ(Access::jar_state(*conversation), u"");
}

// A reply marked as a nap announcement is aborted on any state block that isn't asleep, even when
// the block is unchanged.
TEST_F(TypingPrefill, NapAnnouncementEndsWhenTheStateIsNotAsleep) {
  start();
  conversation->set_state_block("mood=happy", false);
  Access::start_reply(*conversation, "native:7");
  Access::active_reply(*conversation).nap_announcement = true;
  conversation->set_state_block("mood=happy", false);  // unchanged, still not asleep
  EXPECT_FALSE(Access::has_active_reply(*conversation));
  EXPECT_EQ(rig.first("assistant_abort")["reason"], "nap ended before its announcement");
}

TEST_F(TypingPrefill, WarmUpGoesStaleAfter80SecondsUnfocused) {
  struct Case {
    double now;
    bool fresh;
  };
  // With the page unfocused since a world change at 0, the warm-up goes stale at 80000 ms. At
  // 79999 it keeps its due time of 5, and at 80000 the due time becomes -1.
  for (const Case& c : {Case{79999, true}, Case{80000, false}}) {
    rig = test::ConversationRig();
    start();
    Access::page_focused(*conversation) = false;
    Access::last_world_change(*conversation) = 0;
    Access::warm_up_due(*conversation) = 5;
    EXPECT_EQ(conversation->check_warm_up_fresh(c.now), c.fresh) << c.now;
    EXPECT_EQ(Access::warm_up_due(*conversation), c.fresh ? 5 : -1) << c.now;
    // Destroys the conversation before the next case replaces the rig it was built from.
    conversation.reset();
  }
}

TEST_F(TypingPrefill, IdleWarmUpRefusesWhileItsTicketIsOutAndIsCancelledWhenStale) {
  start();
  Access::set_clock(*conversation, 1000);
  conversation->set_state_block("mood=happy", false);
  // The warm-up is a soft typing whose text is the human header and whose context begins with the
  // state block.
  ASSERT_TRUE(conversation->warm_up_prefill());
  ASSERT_EQ(rig.brain->typings.size(), 1u);
  const auto& warm = rig.brain->typings[0];
  EXPECT_TRUE(warm.soft);
  EXPECT_EQ(warm.text, "HUMAN\n");
  ASSERT_TRUE(warm.context);
  EXPECT_EQ(warm.context->words.find("mood=happy\n"), 0u);
  EXPECT_FALSE(conversation->warm_up_prefill()) << "its ticket is still out";

  // Unfocused long enough: the outstanding prefill is cancelled once.
  Access::page_focused(*conversation) = false;
  Access::last_world_change(*conversation) = 1000;
  // The world last changed at 1000, so by 81000 the page has been unfocused for 80000 ms. The tick
  // at 81500 must not cancel a second time.
  conversation->tick(81000);
  conversation->tick(81500);
  EXPECT_EQ(rig.brain->cancelled_typings, (std::vector<std::uint64_t>{warm.ticket}));

  // Its result frees the ticket; a fresh world warms again.
  rig.brain->finish_typing(warm.ticket, true, "", "cancelled");
  conversation->tick(82000);
  EXPECT_EQ(Access::warm_up_ticket(*conversation), 0u);
  EXPECT_FALSE(Access::warmed(*conversation));
  // Focus at 83000 makes the world fresh and schedules the warm-up for that same time.
  page({{"type", "focus"}, {"focused", true}}, 83000);
  EXPECT_EQ(Access::warm_up_due(*conversation), 83000);
  conversation->tick(83000);
  ASSERT_EQ(rig.brain->typings.size(), 2u);
  rig.brain->finish_typing(rig.brain->typings[1].ticket);
  conversation->tick(83100);
  // A successful result for the second warm-up marks the conversation warmed.
  EXPECT_TRUE(Access::warmed(*conversation));
}

TEST_F(TypingPrefill, TypedTurnPrefillsOnceDueAndLapses) {
  start();
  conversation->set_state_block("mood=happy", false);
  rig.brain_script.refuse_typings = 0;
  page({{"type", "human_typing"}, {"text", "hel"}}, 1000);
  page({{"type", "human_typing"}, {"text", "hello "}}, 1100);
  ASSERT_TRUE(Access::typed_turn(*conversation));
  // The first keystroke at 1000 sets the prefill for 1150, and the one at 1100 doesn't move it.
  // Expiry follows the latest keystroke: 1100 + 30000.
  EXPECT_EQ(Access::typed_turn(*conversation)->prefill_at, 1150) << "the first keystroke set the time";
  EXPECT_EQ(Access::typed_turn(*conversation)->expires, 31100);
  EXPECT_EQ(conversation->next_deadline(1100), 1150);
  conversation->tick(1150);
  ASSERT_EQ(rig.brain->typings.size(), 1u);
  // The typed-turn prefill is firm, not soft.
  EXPECT_FALSE(rig.brain->typings[0].soft);
  EXPECT_TRUE(rig.brain->typings[0].text.ends_with("]\nhello ")) << "typed words go in as typed";

  // Due again but expired: dropped, nothing submitted for it.
  page({{"type", "human_typing"}, {"text", "hello there"}}, 2000);
  // The keystroke at 2000 pushes expiry to 32000, so the tick at 32000 drops the turn without
  // submitting it.
  conversation->tick(32000);
  EXPECT_FALSE(Access::typed_turn(*conversation));
  std::size_t firm = 0;
  for (const auto& typing : rig.brain->typings) firm += typing.soft ? 0 : 1;
  EXPECT_EQ(firm, 1u);
}

TEST_F(TypingPrefill, RefusedTypedPrefillIsRetried100MsLater) {
  rig.brain_script.refuse_typings = 1;
  start();
  conversation->set_state_block("mood=happy", false);
  page({{"type", "human_typing"}, {"text", "hi"}}, 1000);
  conversation->tick(1150);
  // The brain refuses the first submission at 1150, so the prefill is retried at 1250.
  EXPECT_EQ(Access::typed_turn(*conversation)->prefill_at, 1250);
  conversation->tick(1250);
  // The double records both attempts, and the retry gets a nonzero ticket.
  EXPECT_EQ(rig.brain->typings.size(), 2u);
  EXPECT_NE(rig.brain->typings.back().ticket, 0u);
}

TEST_F(TypingPrefill, BusyAndBusyForReview) {
  struct Case {
    const char* condition;
    std::function<void(Conversation&)> set;
    bool busy;
    bool busy_for_review;
  };
  // Each case starts from a fresh rig with one experience added and applies one condition. An
  // awaiting appraisal makes the conversation busy but leaves review possible. A requested or
  // running continuation blocks only review, and every other condition sets both flags.
  const std::vector<Case> cases = {
      {"idle", [](Conversation&) {}, false, false},
      {"appraisal awaiting", [](Conversation& c) { Access::build_appraisal(c, 1e9); }, true, false},
      {"continuation requested", [](Conversation& c) { Access::set_continuation_time(c, 10); }, false, true},
      {"continuation running", [](Conversation& c) { Access::set_continuation_ticket(c, 9); }, false, true},
      {"voice turn open", [](Conversation& c) { Access::voice_turn_open(c) = true; }, true, true},
      {"page playing", [](Conversation& c) { Access::page_playing(c) = true; }, true, true},
      {"jar mode off", [](Conversation& c) { Access::jar_mode(c) = false; }, true, true},
      {"restoring", [](Conversation& c) { Access::restoring(c) = true; }, true, true},
      {"hidden", [](Conversation& c) { Access::hide_jar(c, 5); }, true, true},
      {"maintenance", [](Conversation& c) { Access::install_ticket(c) = 3; }, true, true},
  };
  for (const Case& c : cases) {
    rig = test::ConversationRig();
    start();
    Access::add_experience(*conversation, u"k", u"Human: hi", 0);
    c.set(*conversation);
    EXPECT_EQ(conversation->busy(), c.busy) << c.condition;
    EXPECT_EQ(conversation->busy_for_review(), c.busy_for_review) << c.condition;
    conversation.reset();
  }
}

}  // namespace
}  // namespace pimlet
