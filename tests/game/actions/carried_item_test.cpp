/*
 * Tests how the companion picks a carried item for a spoken request. Queries become lowered,
 * singular content words. Each item is scored against them by name, base name and tags. The choice
 * then weighs the held object against inventory entries by score and pickup order, with type
 * filters on top. The rule-matching helper that walks every match of a pattern is also checked.
 */
#include "game/actions/carried_item.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

TEST(CarriedItem, QueryWordsAndScores) {
  // Stop words such as "me", "the" and "my" drop out, case is lowered, and plurals lose their
  // ending ("Berries" becomes "berry"), while "its" and "and" are kept.
  EXPECT_EQ(item_query_words(u"give me THE Berries, my potions and its glass"),
            (std::vector<std::u16string>{u"give", u"berry", u"potion", u"and", u"its", u"glass"}));
  // The possessive splits off its "s", leaving "dog'".
  EXPECT_EQ(item_query_words(u"  the dog's swords "), (std::vector<std::u16string>{u"dog'", u"sword"}));
  EXPECT_TRUE(item_query_words(u"it that some").empty());

  // A whole-name match scores 22 and a name that contains the phrase scores 12. Words found only
  // with help from tags score 2. Any missing word, or a count of 0, scores 0, but a count given as
  // text does not make the item spent.
  const struct {
    const char* what;
    Json item;
    double score;
  } cases[] = {
      {"the whole name", {{"name", "Iron Sword"}}, 22},
      {"a name holding the phrase", {{"name", "Iron Sword of Fire"}}, 12},
      {"words from the tags", {{"name", "Old Sword"}, {"tags", {"iron"}}}, 2},
      {"a word missing", {{"name", "Old Sword"}}, 0},
      {"spent", {{"name", "Iron Sword"}, {"count", 0}}, 0},
      {"count as text", {{"name", "Iron Sword"}, {"count", "2"}}, 22},
      {"base name", {{"baseName", "iron swords"}}, 22},
  };
  for (const auto& c : cases) EXPECT_EQ(item_match_score(&c.item, u"iron sword"), c.score) << c.what;
  EXPECT_EQ(item_match_score(nullptr, u"iron sword"), 0);
  const Json sword = {{"name", "Iron Sword"}};
  // A query left with no content words scores 0.
  EXPECT_EQ(item_match_score(&sword, u"the"), 0);
}

TEST(CarriedItem, TypeMatches) {
  const struct {
    const char* what;
    Json item;
    std::u16string type;
    bool matches;
  } cases[] = {
      {"kind weapon", {{"kind", "weapon"}}, u"weapon", true},
      {"tag weapons", {{"tags", {"weapons"}}}, u" Weapon ", true},
      {"another known type", {{"name", "Potion of Sword"}, {"tags", {"potion"}}}, u"weapon", false},
      {"weapon rule", {{"name", "Heavy Warhammer"}}, u"weapon", true},
      {"noun table", {{"name", "Iron Dagger"}}, u"weapon", true},
      {"soul gem tag", {{"tags", {"soul gem"}}}, u"soul_gem", true},
      {"no type wanted", {{"kind", "potion"}}, u"", true},
      {"nothing known", {{"name", "Pebble"}}, u"misc", false},
      {"noun of another type", {{"name", "Apple"}}, u"weapon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(item_type_matches(&c.item, c.type), c.matches) << c.what;
}

// The held object is always named "Iron Sword"; only its hasObject flag changes.
Json world(bool holding, Json items) {
  return {{"companion",
           {{"heldObject", {{"hasObject", holding}, {"name", "Iron Sword"}}},
            {"inventory", {{"items", std::move(items)}}}}}};
}

TEST(CarriedItem, Choice) {
  // Entries 0 and 1 tie by name, Bread is spent, Cheese has no pickup order, and Apple has the
  // largest pickup order among usable food.
  const Json items = {{{"name", "Iron Sword"}, {"pickupOrder", 1}},
                      {{"name", "Iron Sword"}, {"pickupOrder", 3}},
                      {{"name", "Bread"}, {"kind", "food"}, {"pickupOrder", 5}, {"count", 0}},
                      {{"name", "Cheese"}, {"kind", "food"}},
                      {{"name", "Apple"}, {"kind", "food"}, {"pickupOrder", 2}}};
  const Json held = world(true, items);
  const Json not_held = world(false, items);
  // The checks compare pointers, so the helpers must return addresses inside the world they were
  // given.
  const auto& inventory = not_held["companion"]["inventory"]["items"];

  // The held object wins a tie only while it is held; equal scores go to the larger pickup order.
  EXPECT_EQ(pick_carried_item(&held, u"iron sword", u""), &held["companion"]["heldObject"]);
  EXPECT_EQ(pick_carried_item(&not_held, u"iron sword", u""), &inventory[1]);
  EXPECT_EQ(best_inventory_match(&not_held, u"iron sword", u""), &inventory[1]);
  // A spent item is never chosen; no match gives nothing.
  EXPECT_EQ(pick_carried_item(&not_held, u"bread", u""), nullptr);
  // Cheese matches the words but not the weapon type, so nothing is chosen.
  EXPECT_EQ(pick_carried_item(&not_held, u"cheese", u"weapon"), nullptr);
  // Without content words: the held object, else the largest pickup order (an item without one never).
  EXPECT_EQ(pick_carried_item(&held, u"it", u""), &held["companion"]["heldObject"]);
  EXPECT_EQ(pick_carried_item(&not_held, u"it", u""), &inventory[1]);
  EXPECT_EQ(pick_carried_item(&not_held, u"", u"food"), &inventory[4]);
  // The held sword fails the food type, so the largest-order food, Apple, is chosen even while
  // something is held.
  EXPECT_EQ(pick_carried_item(&held, u"that", u"food"), &held["companion"]["inventory"]["items"][4]);

  // Inventory entries that are not objects, and a held object given as text, are passed over, so
  // nothing is found.
  const Json odd = {{"companion", {{"heldObject", "sword"}, {"inventory", {{"items", {nullptr, 3, "x"}}}}}}};
  EXPECT_EQ(pick_carried_item(&odd, u"sword", u""), nullptr);
  EXPECT_EQ(pick_carried_item(&odd, u"", u""), nullptr);
  EXPECT_EQ(pick_carried_item(nullptr, u"sword", u"weapon"), nullptr);
}

TEST(CarriedItem, RuleMatches) {
  EXPECT_EQ(rule_matches(u"a1 b2", alnum_token_rule()), (std::vector<std::u16string>{u"a1", u"b2"}));
  EXPECT_TRUE(rule_matches(u"", alnum_token_rule()).empty());
  // An empty match moves on by one unit and still ends.
  const js_text::Rule maybe = js_text::Rule::from_js(u"x*", false);
  EXPECT_EQ(rule_matches(u"axxb", maybe), (std::vector<std::u16string>{u"", u"xx", u"", u""}));
}

}  // namespace
}  // namespace pimlet::game
