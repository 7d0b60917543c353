/*
 * Tests loot_verb and words_match_at. For each text, loot_verb reports whether a looting verb
 * leads the request once lead-ins are peeled (verb), and whether an acceptable object follows it
 * (complete). words_match_at compares a phrase against a word list at a given index.
 */
#include "game/commands/loot_verb.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Some verbs need a partner word: "rifle" needs "through" and "empty" needs an object such as "it"
// or "the crate". A bare "loot" or "loot the goblin" counts as a verb without being complete. Case
// and punctuation are ignored, as the CHEST row shows. A trailing "now" comes off as well as
// "please".
TEST(LootVerb, VerbHeadAndCompleteness) {
  const struct {
    std::u16string text;
    bool verb;
    bool complete;
  } cases[] = {
      {u"rifle through the chest", true, true},
      {u"rifle the chest", false, false},
      {u"loot", true, false},
      {u"loot is over there", false, false},
      {u"empty it", true, true},
      {u"dump the crate right here", true, true},
      {u"empty", false, false},
      {u"empty your mind", false, false},
      {u"hey dog could you please loot that body for me now", true, true},
      {u"loot the goblin", true, false},
      {u"loot this", true, true},
      {u"loot this chest", true, true},
      {u"loot the chest over here there", true, false},
      {u"Loot... the CHEST, there!", true, true},
      {u"please could you loot it", true, true},
      {u"go ahead and loot it", true, true},
      {u"i d really like you to ransack that urn", true, true},
      {u"ransack would be wrong", false, false},
      {u"please please please", false, false},
      {u"??", false, false},
      {u"", false, false},
      // Nine peelable lead-ins: the eighth pass is the last, so the ninth "go ahead" stays and is no verb.
      {u"go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead loot it", false, false},
      // Four polite tails at most come off; the fifth stays behind the object.
      {u"loot it please please please please please", true, false},
      {u"loot it now now now now", true, true},
  };
  // Both flags are checked for every row, including rows where the verb is absent.
  for (const auto& c : cases) {
    const LootVerbMatch match = loot_verb(c.text);
    EXPECT_EQ(match.verb, c.verb) << js_text::to_utf8(c.text);
    EXPECT_EQ(match.complete, c.complete) << js_text::to_utf8(c.text);
  }
}

// The start index may equal the list size only for an empty phrase. Past the end, or when the
// phrase runs off the end, the answer is false.
TEST(LootVerb, WordsMatchAt) {
  const std::vector<std::u16string_view> words = {u"go", u"ahead", u"and"};
  EXPECT_TRUE(words_match_at(words, 0, {u"go", u"ahead"}));
  EXPECT_TRUE(words_match_at(words, 1, {u"ahead", u"and"}));
  EXPECT_FALSE(words_match_at(words, 2, {u"and", u"loot"}));
  EXPECT_TRUE(words_match_at(words, 3, {}));
  EXPECT_FALSE(words_match_at(words, 4, {}));
  EXPECT_FALSE(words_match_at({}, 0, {u"go"}));
}

}  // namespace
}  // namespace pimlet::game
