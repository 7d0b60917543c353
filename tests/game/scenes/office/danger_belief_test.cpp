/*
 * Tests recognising danger claims and how stored claims move DangerBelief's tone. Whether an
 * utterance counts as a claim depends on whether earlier claims exist: "Trust me" counts only once
 * some claim came before it. Negations, questions and hypotheticals never count. note_claim stores
 * new claim texts up to a limit, and tone() moves from skeptical through dismissive to convinced,
 * with the grave flag overriding all three.
 */
#include "game/scenes/office/danger_belief.h"

#include <gtest/gtest.h>

#include <string>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

TEST(OfficeDangerBelief, ClaimsAreRecognised) {
  const struct {
    std::u16string utterance;
    bool has_claims;
    bool claim;
  } cases[] = {
      {u"They're coming for you, trust me", false, true},
      {u"ANIMAL CONTROL is on the floor", false, true},
      {u"What is animal control?", false, false},
      {u"imagine they are coming", false, false},
      {u"you're not in any danger", false, false},
      {u"it's not animal control", true, false},
      {u"Trust me", false, false},
      {u"Trust me", true, true},
      {u"I\u2019m serious", true, true},
      {u"I'm serious", true, true},
      {u"go to 2b", true, false},
      {u"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(office::is_danger_claim(c.utterance, c.has_claims), c.claim)
        << js_text::to_utf8(c.utterance) << " with claims " << c.has_claims;
  }
}

TEST(OfficeDangerBelief, NotingClaimsMovesTheTone) {
  DangerBelief belief;
  EXPECT_EQ(belief.tone(), "skeptical");
  // With nothing stored, "Trust me" is no claim and is not recorded.
  EXPECT_FALSE(belief.note_claim(u"Trust me", "Trust me"));
  // The first real claim is stored and the tone moves to dismissive.
  EXPECT_TRUE(belief.note_claim(u"Animal control is coming", "Animal control is coming"));
  EXPECT_EQ(belief.tone(), "dismissive");
  EXPECT_FALSE(belief.note_claim(u"Animal control is coming", "Animal control is coming"));  // stored once
  // The runtime offers an obeyed order once more with the insisting view.
  EXPECT_TRUE(belief.note_claim(u"Trust me", "go to 2b"));
  EXPECT_EQ(belief.tone(), "convinced");
  EXPECT_TRUE(belief.note_claim(u"you are in danger", "you are in danger"));  // new, but the list is full
  EXPECT_EQ(belief.claims, (std::vector<std::string>{"Animal control is coming", "go to 2b"}));
  // Setting grave directly overrides the tone reached through claims.
  belief.grave = true;
  EXPECT_EQ(belief.tone(), "grave");
}

}  // namespace
}  // namespace pimlet::game
