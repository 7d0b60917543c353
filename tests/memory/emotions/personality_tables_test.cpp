/*
 * Checks the constant personality tables and the text rules built on js_text::Rule. The tables
 * cover trait defaults, reviewable emotions, event-to-evidence rows, routine narrations, jar
 * object names, action words and stop words. The rules are pattern tests used on wording, and the
 * last test shows contraction_rule is meant to run before quoted_dialogue_rule.
 */
#include "memory/personality_tables.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_rule.h"

namespace pimlet {
namespace {

TEST(PersonalityTables, Rows) {
  std::vector<std::string_view> traits;
  // The trait rows are checked in their stored order, so reordering the table breaks this test.
  for (const auto& trait : default_trait_values) traits.push_back(trait.name);
  EXPECT_EQ(traits,
            (std::vector<std::string_view>{"dogInstinctShame", "privatePraiseComfort", "publicHumiliationSensitivity",
                                           "playerAttachment", "fireAversion", "commandResentment"}));
  EXPECT_EQ(default_trait_values[0].value, 0.72);
  EXPECT_EQ(default_trait_values[4].value, 0.24);
  EXPECT_EQ(default_trait_values[5].value, 0.48);

  const auto reviewable = [](std::string_view name) {
    return std::find(reviewable_emotions.begin(), reviewable_emotions.end(), name) != reviewable_emotions.end();
  };
  EXPECT_TRUE(reviewable("guilt"));
  EXPECT_FALSE(reviewable("trust"));

  // It returns an empty view when no row matches, so an empty result does not tell an absent event
  // from an empty evidence field.
  const auto event_kind = [](std::string_view event) -> std::string_view {
    for (const auto& row : evidence_event_kinds) {
      if (row.event == event) return row.evidence;
    }
    return {};
  };
  EXPECT_EQ(event_kind("touch.slapped"), "hurt");
  EXPECT_EQ(event_kind("touch.poked"), "");

  const auto routine = [](std::string_view name) {
    return *std::find_if(routine_narrations.begin(), routine_narrations.end(),
                         [&](const RoutineNarration& row) { return row.routine == name; });
  };
  // Some routines carry empty evidence, and the test checks that those fields are empty.
  EXPECT_EQ(routine("nap").evidence, "");
  EXPECT_EQ(routine("toy").evidence, "play");
  EXPECT_EQ(routine("toy").narration, "you carried the ball around and left it on the ground");
  EXPECT_EQ(routine("boneReturn").evidence, "");

  // The jar world's order: the food and the ribbon first, then t0 to t6.
  EXPECT_EQ(jar_object_names.front().target, "t8");
  EXPECT_EQ(jar_object_names[2].text, "chew object / bone");
  EXPECT_EQ(jar_object_names.back().text, "summoning mark / circle");
  EXPECT_EQ(action_words.front().word, "look");
  EXPECT_EQ(action_words[16].word, "paw at");
  EXPECT_EQ(action_words.back().letter, "U");
  // No action word uses the letter N.
  EXPECT_TRUE(
      std::none_of(action_words.begin(), action_words.end(), [](const ActionWord& row) { return row.letter == "N"; }));
  EXPECT_EQ(entity_stop_words.size(), 19u);
}

TEST(PersonalityTables, Rules) {
  struct Case {
    const js_text::Rule& rule;
    std::u16string text;
    bool matches;
  };
  // The field rule matches field names followed by a colon, with any case and any space, even an
  // ideographic one. It also matches "personality" in one phrase, but "state" only as a whole
  // word. A marker needs its full phrase, so "left alone" matches but "left of" does not. A
  // quotation must be longer than the short examples, and a proper name needs a capital that does
  // not start a sentence and more than two letters.
  const std::vector<Case> cases = {
      {technical_field_rule(), u"STATE: calm", true},
      {technical_field_rule(), u"playerAttachment : 0.4", true},
      {technical_field_rule(), u"playerattachment\u3000:", true},
      {technical_field_rule(), u"my current personality", true},
      {technical_field_rule(), u"a stately dog", false},
      {technical_field_rule(), u"the state of things", false},
      {technical_field_rule(), u"personality - warm", false},
      {episode_marker_rule(), u"Yesterday he mocked me", true},
      {episode_marker_rule(), u"he was left alone", true},
      {episode_marker_rule(), u"the bowl was left of the door", false},
      {episode_marker_rule(), u"ONCE, THEY came", true},
      {episode_marker_rule(), u"when they struck", true},
      {episode_marker_rule(), u"he has been betrayed", true},
      {episode_marker_rule(), u"he is loyal and warm", false},
      {episode_marker_rule(), u"afterthe", false},
      {quoted_dialogue_rule(), u"\"good boy\" he says", true},
      {quoted_dialogue_rule(), u"a \"no\" is fine", false},
      {quoted_dialogue_rule(), u"'shortish'", true},
      {quoted_dialogue_rule(), u"'short'", false},
      {proper_name_rule(), u"I saw Biscuit today", true},
      {proper_name_rule(), u"Today was fine", false},
      {proper_name_rule(), u"fine. Today was", false},
      {proper_name_rule(), u"a Ox", false},
      {contraction_rule(), u"don't", true},
      {contraction_rule(), u"DOG'S", true},
      {contraction_rule(), u"dogs", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.test(c.text), c.matches) << std::string(c.text.begin(), c.text.end());
  }
  // Every alternative of the marker rule matches, and the whole marker is the first group.
  for (const std::u16string_view marker : {u"that night", u"the time she", u"when the player abandoned",
                                           u"have been dragged", u"has been left", u"last night", u"has escalated"}) {
    // match is called at position 0 on the bare marker, so group 1 must span the whole text.
    const js_text::Match match = episode_marker_rule().match(marker, 0);
    EXPECT_EQ(match.group(marker, 1), marker);
  }
  const std::u16string_view sentence = u"I saw Biscuit today";
  // exec finds the name past the sentence start, and group 1 holds just the name.
  EXPECT_EQ(proper_name_rule().exec(sentence, 0).group(sentence, 1), u"Biscuit");
}

TEST(PersonalityTables, QuotesAfterContractions) {
  const auto quoted = [](std::u16string_view wording) {
    // Removing contractions first keeps their apostrophes from pairing up into a false quotation.
    return quoted_dialogue_rule().test(js_text::replace_all(wording, contraction_rule(), u""));
  };
  EXPECT_FALSE(quoted(u"He's a dog's dog and won't bark"));
  // Left in, the apostrophes would read as a quotation.
  EXPECT_TRUE(quoted_dialogue_rule().test(u"He's a dog's dog and won't bark"));
  EXPECT_TRUE(quoted(u"\"good boy\" he says"));
  EXPECT_FALSE(quoted(u"He'll wait; it's fine"));
}

}  // namespace
}  // namespace pimlet
