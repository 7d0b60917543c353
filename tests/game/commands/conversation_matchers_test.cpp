/*
 * Exercises the conversational matchers: three question tests (wellbeing, identity and delivery),
 * the bare backchannel test, the emotional-bid table with its negation rules, and the
 * abstract-object-phrase test. One case table drives all four question and backchannel predicates,
 * each row naming through a Kind value which predicate it feeds.
 */
#include "game/commands/conversation_matchers.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// The question matchers accept some trailing words (today, really, this time) but not others
// (doing that, to judge, to the party). For backchannels, a trailing then or a leading hey defeats
// the match.
TEST(ConversationMatchers, QuestionsAndBackchannel) {
  enum Kind { wellbeing, identity, delivery, backchannel };
  const struct {
    Kind kind;
    std::u16string text;
    bool expected;
  } cases[] = {
      {wellbeing, u"how are you doing today", true},
      {wellbeing, u"you ok", true},
      {wellbeing, u"hey how are you", true},
      {wellbeing, u"how are you doing that", false},
      {identity, u"whats your name really", true},
      {identity, u"who are you to judge", false},
      {delivery, u"what did you bring me this time", true},
      {delivery, u"what have you got", true},
      {delivery, u"what did you bring to the party", false},
      {backchannel, u"okay", true},
      {backchannel, u"uh huh", true},
      {backchannel, u"okay then", false},
      {backchannel, u"sure if you say so", true},
      {backchannel, u"hey okay", false},  // nothing is stripped first
      {backchannel, u"", false},
  };
  // The switch dispatches each row to its predicate; got starts false so an unhandled kind would
  // read as no match.
  for (const auto& c : cases) {
    bool got = false;
    switch (c.kind) {
      case wellbeing:
        got = is_wellbeing_question(c.text);
        break;
      case identity:
        got = is_identity_question(c.text);
        break;
      case delivery:
        got = is_delivery_question(c.text);
        break;
      case backchannel:
        got = is_backchannel(c.text);
        break;
    }
    EXPECT_EQ(got, c.expected) << js_text::to_utf8(c.text);
  }
}

TEST(ConversationMatchers, EmotionalBids) {
  // ASSERT stops the test if the table changes size, because the row numbers cited in the cases
  // below count positions in this table of 24 entries. The negation rule count is pinned the same
  // way.
  ASSERT_EQ(emotional_bid_table().size(), 24u);
  EXPECT_EQ(bid_negation_rules().size(), 5u);
  const struct {
    std::u16string spoken;
    bool found;
    std::u16string topic;
    std::u16string type;
    bool command;
  } cases[] = {
      {u"I keep seeing her face", true, u"grief", u"haunting_memory", false},
      {u"I'm scared", true, u"fear", u"fear", false},
      // No command signal in the words, but an order after the full stop of the spoken text.
      {u"thanks for that. drop it", true, u"gratitude", u"thanks", true},
      {u"thanks for that drop it", true, u"gratitude", u"thanks", false},
      {u"thank you, now fetch the stick", true, u"gratitude", u"thanks", true},
      {u"goodbye, help me", true, u"farewell", u"parting", true},
      {u"you're not real", true, u"existence", u"ontological_threat", false},
      // Row 20 matches and the second negation voids it.
      {u"I'm not glad you're here", false, u"", u"", false},
      // Row 18 matches and is voided; the later rows are never tried.
      {u"I will never thank you", false, u"", u"", false},
      {u"no thanks", false, u"", u"", false},
      // A negation voids only the warm rows.
      {u"I never feel bad, I feel guilty", true, u"guilt", u"regret", false},
      {u"fetch the stick", false, u"", u"", false},
      {u"?!", false, u"", u"", false},
  };
  // Rows expecting no bid check only presence. The others check topic, type and explicitCommand,
  // which comes out true when an order follows a comma or full stop in the spoken text, as the two
  // "thanks for that" rows show.
  for (const auto& c : cases) {
    const std::optional<EmotionalBid> bid = match_emotional_bid(c.spoken);
    // ASSERT rather than EXPECT, so that a missing bid is not dereferenced below.
    ASSERT_EQ(bid.has_value(), c.found) << js_text::to_utf8(c.spoken);
    if (!bid) continue;
    EXPECT_TRUE(bid->matched);
    EXPECT_EQ(bid->topic, c.topic) << js_text::to_utf8(c.spoken);
    EXPECT_EQ(bid->type, c.type) << js_text::to_utf8(c.spoken);
    EXPECT_EQ(bid->explicitCommand, c.command) << js_text::to_utf8(c.spoken);
  }
}

// Case, tabs and repeated spaces are ignored, and a leading article or "your" still lets an
// abstract noun match. A concrete noun such as sword does not match, nor does health used as a
// modifier in "the health potion".
TEST(ConversationMatchers, AbstractObjectPhrases) {
  const struct {
    std::u16string object;
    bool abstract;
  } cases[] = {
      {u"a full story", true},
      {u"your honest opinion", true},
      {u"your thoughts on the war", true},
      {u"all you know about dragons", true},
      {u"health report", true},
      {u"your  attention   dog", true},
      {u"  A HUG\tboy ", true},
      {u"a sword", false},
      {u"the health potion", false},
      {u"dog", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_abstract_object_phrase(c.object), c.abstract) << js_text::to_utf8(c.object);
  }
}

}  // namespace
}  // namespace pimlet::game
