/*
 * Sends text that the player could type to every command-phrase helper and requires an answer
 * instead of a crash. The first set covers empty and blank text (including no-break and
 * ideographic spaces), a NUL, lone and reversed surrogates, a non-BMP character with punctuation,
 * and bare punctuation. For each of these, every helper must give its empty, false, zero or absent
 * result. The second set holds very long repeated phrases, and only needs the helpers not to
 * throw. A last check shows that loot_verb peels a bounded number of lead-ins and tails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/commands/item_phrases.h"
#include "game/commands/loot_verb.h"
#include "game/commands/object_reference.h"
#include "game/commands/pronouns.h"
#include "game/commands/referents.h"

namespace pimlet::game {
namespace {

// Joins piece times copies with nothing between them; zero gives an empty string. For example,
// "please " 20000 times is 140000 code units.
std::u16string repeated(std::u16string_view piece, std::size_t times) {
  std::u16string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Whatever the player's words hold, every operation answers with data; texts without a letter or digit give
// the absent or empty answer.
TEST(CommandHostileInput, EveryOperationAnswers) {
  const std::vector<std::u16string> no_words = {
      u"", u" ", u"\u00a0\u3000", std::u16string(1, u'\0'), u"\xd800", u"\xdc00\xd800", u"\U0001F436!?", u"--,,",
  };
  for (const std::u16string& text : no_words) {
    EXPECT_FALSE(strip_trailing_particles(text).has_value());
    // The empty marker allows a match at the very start, yet nothing follows it that names an
    // object.
    EXPECT_FALSE(object_name_after_markers(text, {u"", u"give me "}).has_value());
    EXPECT_FALSE(strip_leading_count(text).has_value());
    EXPECT_EQ(count_word_value(text), 0);
    // Only the verb flag is checked here; complete has no meaning when there is no verb.
    EXPECT_FALSE(loot_verb(text).verb);
    EXPECT_FALSE(deictic_referent(text).has_value());
    EXPECT_FALSE(take_down_target(text).has_value());
    EXPECT_FALSE(clause_target_hint(text, {u""}).has_value());
    EXPECT_FALSE(report_request_target(text, {u""}).has_value());
    EXPECT_FALSE(carried_item_name(text).has_value());
    EXPECT_TRUE(inventory_question_item(text).empty());
    EXPECT_FALSE(parse_inventory_claim(text).has_value());
    EXPECT_FALSE(go_to_and_eat_target(text).has_value());
  }

  // Each phrase ends in a real request after thousands of lead-ins, except the last, which is a
  // single 200000-letter word.
  const std::vector<std::u16string> long_texts = {
      repeated(u"please ", 20000) + u"take it out",
      repeated(u"give me ", 4000) + u"the apple you re holding",
      repeated(u"go to the tree and ", 2000) + u"eat it",
      repeated(u"hey dog could you please ", 3000) + u"loot it" + repeated(u" for me", 3000),
      repeated(u"a", 200000),
  };
  for (const std::u16string& text : long_texts) {
    // The text size is streamed on failure so the failing input can be identified without printing
    // megabytes.
    EXPECT_NO_THROW({
      (void)strip_trailing_particles(text);
      (void)loot_verb(text);
      (void)take_down_target(text);
      (void)deictic_referent(text);
      (void)clause_target_hint(text, {u"bite ", u""});
      (void)report_request_target(text, {u"go to "});
      (void)item_count_arguments(text, text, text);
      (void)mentions_companion_inventory(text);
      (void)carried_item_name(text);
      (void)inventory_question_item(text);
      (void)parse_inventory_claim(text);
      (void)go_to_and_eat_target(text);
      (void)is_negated_eating(text);
      (void)strip_address_prefix(text);
    }) << text.size();
  }
  // The lead-in and tails are peeled a bounded number of times, then the rest is read as it is.
  EXPECT_FALSE(loot_verb(long_texts[3]).complete);
}

}  // namespace
}  // namespace pimlet::game
