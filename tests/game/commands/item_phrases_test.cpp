/*
 * Table-driven checks of the item_phrases helpers that read item talk from a player's words. They
 * cover item counts and the all-items flag, mention of what the companion carries, inventory
 * questions, claims that the companion holds something, and go-and-eat or negated eating phrases.
 * Each table row pairs one lower-case utterance with the expected answer of every helper applied
 * to it. A failing row streams its UTF-8 text, and for count arguments also the phrase.
 */
#include "game/commands/item_phrases.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf8;

// The count comes from the utterance, not the phrase. "give me 3 apples" gives 3 while the phrase
// is just "apples", and "hand me 2 apples two" gives 2 even though the phrase ends in "two". A
// count of one adds no key. With no count, a plural name adds allItems: "gas" and "men" do, but
// "glass", "cactus", "iris" and "us" do not. An eleven-digit count is capped at 1000000000 even
// when the phrase is empty.
TEST(ItemPhrases, CountArguments) {
  const struct {
    std::u16string utterance;
    std::u16string phrase;
    std::u16string name;
    // The expected result is written as JSON text and parsed below.
    const char* expected;
  } cases[] = {
      {u"give me two apples", u"two apples", u"apples", R"({"targetName":"apples","itemCount":2})"},
      {u"give me 3 apples", u"apples", u"apples", R"({"targetName":"apples","itemCount":3})"},
      {u"give me the apples", u"the apples", u"apples", R"({"targetName":"apples","allItems":true})"},
      {u"give me one apple", u"one apple", u"apple", R"({"targetName":"apple"})"},
      {u"drop the apples two", u"apples two", u"apples", R"({"targetName":"apples","allItems":true})"},
      {u"hand me 2 apples two", u"apples two", u"apples", R"({"targetName":"apples","itemCount":2})"},
      {u"drop it", u"glass", u"glass", R"({"targetName":"glass"})"},
      {u"drop it", u"cactus", u"cactus", R"({"targetName":"cactus"})"},
      {u"drop it", u"iris", u"iris", R"({"targetName":"iris"})"},
      {u"drop it", u"gas", u"gas", R"({"targetName":"gas","allItems":true})"},
      {u"drop it", u"us", u"us", R"({"targetName":"us"})"},
      {u"drop it", u"men", u"men", R"({"targetName":"men","allItems":true})"},
      {u"drop it", u"", u"", R"({"targetName":""})"},
      {u"give me 99999999999 bones", u"", u"bones", R"({"targetName":"bones","itemCount":1000000000})"},
  };
  for (const auto& c : cases) {
    // Both sides are dumped after parsing, so the spacing in the expected string does not matter.
    EXPECT_EQ(item_count_arguments(c.utterance, c.phrase, c.name).dump(), Json::parse(c.expected).dump())
        << to_utf8(c.utterance) << " / " << to_utf8(c.phrase);
  }
}

// Three questions about the same text. A generic "thing" counts as inventory talk but gives no
// carried name. "you ve got" yields "key" while mentions_item_word stays false, and "you have a
// potion with you" mentions inventory yet names no carried item.
TEST(ItemPhrases, InventoryTalk) {
  const struct {
    std::u16string text;
    bool mentions_inventory;
    std::string carried;  // "-" for none
    bool item_word;
  } cases[] = {
      {u"give me the apple you re holding", true, "apple", true},
      {u"give me the thing you re holding", true, "-", true},
      {u"hand me the key you ve got", true, "key", false},
      {u"drop one of the swords you are carrying", true, "swords", true},
      {u"you re holding the bread can you give me some", true, "bread", true},
      {u"what s in your pack", true, "-", false},
      {u"you have a potion with you", true, "-", false},
      {u"fetch the stick", false, "-", false},
      {u"", false, "-", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mentions_companion_inventory(c.text), c.mentions_inventory) << to_utf8(c.text);
    const std::optional<std::u16string> carried = carried_item_name(c.text);
    // A missing name is shown as "-" so that it compares against the table.
    EXPECT_EQ(carried ? to_utf8(*carried) : "-", c.carried) << to_utf8(c.text);
    EXPECT_EQ(mentions_item_word(c.text), c.item_word) << to_utf8(c.text);
  }
}

// A generic question about what the companion carries gives "item", and "weapons" is singularised
// to "weapon". The empty result means no question was found: "do you have fun", "are you carrying
// on" and "can you have it" are all rejected. "it" and "the" are returned as they stand.
TEST(ItemPhrases, InventoryQuestions) {
  const struct {
    std::u16string text;
    std::u16string item;
  } cases[] = {
      {u"what are you carrying", u"item"},
      {u"hey pimlet what s in your mouth", u"item"},
      {u"do you have an apple with you", u"apple"},
      {u"do you have any weapons", u"weapon"},
      {u"have you got anything", u"item"},
      {u"do you have fun", u""},
      {u"are you carrying on", u""},
      {u"do you have it", u"it"},
      {u"can you have it", u""},
      {u"do you have the", u"the"},
      {u"sit", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(inventory_question_item(c.text)), to_utf8(c.item)) << to_utf8(c.text);
}

// The claim keeps a possessive ("my ring") but drops articles. A trailing clause stays in the item
// ("key check the pack"). A claim is refused for questions, for "i don t think", for "have to",
// for a following "and then", and for "a good time". Both "actually" and "check the pack" set
// insists, and "in your pack", "carrying", "in my pack" and "on you" set speaks_of_carrying.
TEST(ItemPhrases, InventoryClaims) {
  const struct {
    std::u16string text;
    std::string item;  // "-" for no claim
    bool speaks_of_carrying;
    bool insists;
  } cases[] = {
      {u"you have an apple", "apple", false, false},
      {u"actually you re carrying my ring", "my ring", true, true},
      {u"dog you ve got the key in your pack", "key", true, false},
      {u"you have the key check the pack", "key check the pack", false, true},
      {u"i put it in my pack you have it", "it", true, false},
      {u"do you have an apple", "-", false, false},
      {u"i don t think you have an apple", "-", false, false},
      {u"you have to go", "-", false, false},
      {u"you have the bone and then give it", "-", false, false},
      {u"you have a good time", "-", false, false},
      {u"you hold the on you", "the", true, false},
      {u"", "-", false, false},
  };
  for (const auto& c : cases) {
    const std::optional<InventoryClaim> claim = parse_inventory_claim(c.text);
    EXPECT_EQ(claim ? to_utf8(claim->item) : "-", c.item) << to_utf8(c.text);
    // The flags are only defined when a claim was found.
    if (!claim) continue;
    EXPECT_EQ(claim->speaks_of_carrying, c.speaks_of_carrying) << to_utf8(c.text);
    EXPECT_EQ(claim->insists, c.insists) << to_utf8(c.text);
  }
}

// A target needs a movement clause and then an eating verb. "it" as the place gives none, and a
// bare "eat that" has no movement clause. Negation is found through "don t", "weren t supposed to"
// and "never", with or without a target.
TEST(ItemPhrases, EatingPhrases) {
  const struct {
    std::u16string text;
    std::string target;  // "-" for none
    bool negated;
  } cases[] = {
      {u"go over to the berries and eat them", "berries", false},
      {u"run to that apple then snack on it", "apple", false},
      {u"go to it and eat it", "-", false},
      {u"don t eat that", "-", true},
      {u"you weren t supposed to bite him", "-", true},
      {u"never ever go and eat", "-", true},
      {u"eat that", "-", false},
      {u"", "-", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::u16string> target = go_to_and_eat_target(c.text);
    EXPECT_EQ(target ? to_utf8(*target) : "-", c.target) << to_utf8(c.text);
    EXPECT_EQ(is_negated_eating(c.text), c.negated) << to_utf8(c.text);
  }
}

}  // namespace
}  // namespace pimlet::game
