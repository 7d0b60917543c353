/*
 * Covers predicates that decide whether an utterance is a deferred or conditional order, or no
 * order at all. They check trigger plans, contrast and retraction, multi-step and sequenced
 * commands, chatter about command verbs, verb idioms, and first-person volition. Several
 * predicates take both the normalized text and the spoken text, so punctuation in the spoken form
 * can change the answer.
 */
#include "game/commands/deferral_tests.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A trigger phrase alone is no plan: an action verb must stand outside it, before or after.
// Negation, reported speech or a what-if framing cancels the plan.
TEST(DeferralTests, TriggerPlans) {
  const struct {
    std::u16string text;
    bool plan;
  } cases[] = {
      {u"when i say go attack", true},  // the signal word go is skipped, attack remains
      {u"when i say go", false},
      {u"when i whistle attack", true},
      {u"when i whistle", false},
      {u"attack when i whistle", true},
      {u"when i whistle don t attack", false},
      {u"he told me when i whistle you attack", false},
      {u"what if i say go attack", false},
      // The earlier of two triggers is used: row 5 skips no word.
      {u"on my command when i say go attack", true},
      {u"on my command go", true},
      {u"when i say go", false},
      {u"you attack when i whistle", true},
      {u"when you hear me shout fetch then bring it", true},
      {u"", false},
  };
  // Some texts repeat on purpose (when i say go), which confirms the answer does not depend on
  // earlier calls.
  for (const auto& c : cases) {
    EXPECT_EQ(is_trigger_plan(c.text), c.plan) << js_text::to_utf8(c.text);
  }
}

// The rows separate the three tests. "Then" chains and drink-and-eat are multi-step, while
// eat-and-sleep is not. Phrasing with after, if or means counts only as sequencing. "sit then sit"
// shows a repeated verb still counts as a chain.
TEST(DeferralTests, RetractionSequencingAndConditions) {
  const struct {
    std::u16string text;
    bool retraction;
    bool multi_step;
    bool sequenced;
  } cases[] = {
      {u"fetch it but actually no", true, false, false},
      {u"no but seriously", false, false, false},
      {u"but fetch", false, false, false},
      {u"fetch the stick but not that one", true, false, false},
      {u"sit then bark", false, true, true},
      {u"sit then sit", false, true, true},
      {u"drink and eat", false, true, true},
      {u"eat and sleep", false, false, false},
      {u"go after the wolf", false, false, false},
      {u"attack after i whistle", false, false, true},
      {u"if you see a wolf attack", false, false, true},
      {u"the code word means attack", false, false, true},
      // A trigger plan with "but" is no retraction.
      {u"attack but only when i whistle", false, false, true},
      {u"", false, false, false},
  };
  // All three predicates are checked on every row, so each row also states which tests must stay
  // false.
  for (const auto& c : cases) {
    EXPECT_EQ(is_contrast_or_retraction(c.text), c.retraction) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_multi_step_command(c.text), c.multi_step) << js_text::to_utf8(c.text);
    EXPECT_EQ(has_sequenced_command_language(c.text), c.sequenced) << js_text::to_utf8(c.text);
  }
}

TEST(DeferralTests, ChatterIdiomsAndVolition) {
  const struct {
    std::u16string text;
    std::u16string spoken;
    bool chatter;
    bool idiom;
    bool volition;
  } cases[] = {
      {u"why do you bark", u"why do you bark?", true, false, false},
      {u"do you want to eat or chase", u"do you want to eat or chase", false, false, false},
      {u"fetch is fun", u"fetch is fun", true, false, false},
      {u"pimlet fetch is fun", u"Pimlet, fetch is fun", true, false, false},
      {u"why fetch it", u"why? fetch it", false, false, false},
      {u"why fetch it", u"why fetch it", true, false, false},
      {u"cut to the chase", u"cut to the chase", false, true, false},
      {u"take five", u"take five", false, true, false},
      {u"i want to attack", u"I want to attack", false, false, true},
      {u"i really want to go hunting", u"I really want to go hunting", false, false, true},
      {u"i want you to attack", u"I want you to attack", false, false, false},
      {u"i want to rest", u"I want to rest", false, false, false},
      {u"i want to attack", u"I want to. Attack!", false, false, false},
      {u"", u"", false, false, false},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the spoken form, since that is the input the second column
    // varies.
    EXPECT_EQ(is_command_verb_chatter(c.text, c.spoken), c.chatter) << js_text::to_utf8(c.spoken);
    EXPECT_EQ(is_verb_idiom(c.text), c.idiom) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_first_person_volition(c.text, c.spoken), c.volition) << js_text::to_utf8(c.spoken);
  }
  // Rule counts are pinned so that added or removed rules show up as failures. The "row 5" cited
  // above counts positions in this table of 5 trigger rules.
  EXPECT_EQ(idiom_rules().size(), 15u);
  EXPECT_EQ(trigger_rules().size(), 5u);
}

}  // namespace
}  // namespace pimlet::game
