/*
 * Checks the inventory summary builder, item matching, the held-item check and the word tokeniser.
 * The summary tests compare whole JSON values and also their dumps, so the order of members in the
 * report is part of what is checked. Matching rows pair a wanted item with an inventory item and
 * give the expected verdict.
 */
#include "game/world/inventory.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const char* text) { return parse_json<Json>(text); }

// Every malformed input yields the same default report, from an empty object or a bare number to
// items and heldObject of the wrong type. The dump comparison fails if the members come out in
// another order.
TEST(Inventory, EmptyReportHasEveryMemberInOrder) {
  const Json expected = parse(R"({"source": "", "inventorySeq": 0, "itemsKnown": false,
    "heldObject": {"id": "", "baseId": "", "name": "", "kind": "item", "tags": [], "hasObject": false, "held": false},
    "items": [], "totalStacks": 0, "includedStacks": 0, "totalCount": 0})");
  for (const char* raw : {"{}", "7", "null", R"({"items": {}, "heldObject": 3})"}) {
    const Json value = parse(raw);
    const Json summary = inventory_summary(&value);
    EXPECT_EQ(summary, expected) << raw;
    EXPECT_EQ(summary.dump(), expected.dump()) << raw;
  }
}

// The 200 stacks of count 2 are cut to the read cap. totalCount is 256, that is 128 stacks of 2,
// so the 72 stacks past the cap add nothing, and totalStacks likewise counts only the kept ones.
TEST(Inventory, StacksAreCappedCountedAndNamed) {
  Json raw = parse(R"({"items": []})");
  for (int i = 0; i < 200; ++i) raw["items"].push_back({{"name", "Arrow " + std::to_string(i)}, {"count", 2}});
  const Json summary = inventory_summary(&raw);
  EXPECT_EQ(summary["items"].size(), kInventoryStacksRead);
  EXPECT_EQ(summary["totalStacks"], 128);
  EXPECT_EQ(summary["includedStacks"], 128);
  EXPECT_EQ(summary["totalCount"], 256);

  const Json mixed = parse(R"({"items": [{"name": " ", "baseId": "", "id": ""}, {"name": "Bread"},
    {"id": "x1", "count": null}, {"baseId": "0x12", "count": "3"}], "totalStacks": "9",
    "heldObject": {"held": true, "targetId": " t-1 "}})");
  // The blank first stack is dropped, leaving three. A null count stays null and adds nothing, and
  // the string "3" counts as 3. A raw totalStacks of "9" is used in place of the count of kept
  // stacks. The held object's targetId is trimmed into its id, while hasObject stays false.
  const Json s = inventory_summary(&mixed);
  ASSERT_EQ(s["items"].size(), 3u);
  EXPECT_EQ(s["items"][0]["inventoryOwner"], "companion");
  EXPECT_EQ(s["items"][0]["source"], "companion_inventory");
  EXPECT_TRUE(s["items"][1]["count"].is_null());
  EXPECT_EQ(s["totalStacks"], 9);
  EXPECT_EQ(s["includedStacks"], 3);
  EXPECT_EQ(s["totalCount"], 3);
  EXPECT_EQ(s["heldObject"]["id"], "t-1");
  EXPECT_EQ(s["heldObject"]["hasObject"], false);
  EXPECT_EQ(s["heldObject"]["held"], true);
}

// A wanted name matches when it appears inside the item's name or when its words are covered by
// the name and tags. A baseId match fails for a count of 0 or null, but not for a string count or
// a missing count. Ids compare without case. A wanted name with no word characters matches
// nothing.
TEST(Inventory, ItemMatching) {
  struct Case {
    const char* wanted;
    const char* item;
    bool matches;
  };
  const Case cases[] = {
      {R"({"name": "iron sword"})", R"({"name": "Iron Sword of Flames"})", true},
      {R"({"name": "iron sword"})", R"({"name": "Sword", "tags": ["iron"]})", true},
      {R"({"name": "iron sword"})", R"({"name": "Steel Sword"})", false},
      {R"({"name": "bow"})", R"({"name": "Elven Bow"})", true},
      {R"({"name": "bow"})", R"({"name": "Elbow Guard"})", true},  // a substring, not a whole word
      {R"({"name": "that"})", R"({"name": "That Sword"})", false},
      {R"({"name": "that"})", R"({"name": "That"})", true},  // the name stands in for the missing id
      {R"({"baseId": "0x12"})", R"({"baseId": "0x12", "count": 0})", false},
      {R"({"baseId": "0x12"})", R"({"baseId": "0x12", "count": null})", false},
      {R"({"baseId": "0x12"})", R"({"baseId": "0x12", "count": "2"})", true},
      {R"({"baseId": "0x12"})", R"({"baseId": "0x12"})", true},
      {R"({"id": "Apple-3"})", R"({"id": "apple-3", "name": "Green Apple"})", true},
      {R"({"name": "!!"})", R"({"name": "Bread"})", false},
  };
  for (const Case& c : cases) {
    const Json wanted = parse(c.wanted);
    const Json item = parse(c.item);
    EXPECT_EQ(item_matches(&wanted, &item), c.matches) << c.wanted << " vs " << c.item;
  }
}

// An absent held object is always accounted for, and so is a vague name such as "it". Otherwise a
// stack with a matching name is needed, and a count of 0 or null rules that stack out. Two null
// pointers also count as accounted for.
TEST(Inventory, HeldItemIsAccountedFor) {
  struct Case {
    const char* held;
    const char* items;
    bool accounted;
  };
  const Case cases[] = {
      {R"({"hasObject": false, "name": "Apple"})", "[]", true},
      {R"({"hasObject": true, "name": "Apple"})", R"([{"name": "Red Apple", "count": 1}])", true},
      {R"({"hasObject": true, "name": "Apple"})", R"([{"name": "Bread", "count": 1}])", false},
      {R"({"hasObject": true, "name": "it"})", R"([{"name": "Bread", "count": 1}])", true},
      {R"({"hasObject": true, "name": "Apple"})",
       R"([{"name": "Apple", "count": 0}, {"name": "Apple", "count": null}])", false},
      {R"({"hasObject": true, "name": "Apple"})", R"([{"name": "Apple"}])", true},  // no count does not block
  };
  for (const Case& c : cases) {
    const Json held = parse(c.held);
    Json inventory = Json::object();
    inventory["items"] = parse(c.items);
    EXPECT_EQ(held_item_in_inventory(&inventory, &held), c.accounted) << c.held << " in " << c.items;
  }
  EXPECT_TRUE(held_item_in_inventory(nullptr, nullptr));
}

// Tokens are lowercased and split on spaces, hyphens, commas and '#', while apostrophes stay
// inside a word. Vague words and null give an empty phrase, and a specific phrase comes back
// trimmed and lowercased.
TEST(Inventory, WordTokensAndPhrases) {
  EXPECT_EQ(word_tokens(u"  Iron-Sword, Bob's #2 "), (std::vector<std::u16string>{u"iron", u"sword", u"bob's", u"2"}));
  EXPECT_TRUE(word_tokens(u"!?").empty());
  for (const char* vague : {"\"Something\"", "\" it \"", "\"THIS\"", "null"}) {
    const Json value = parse(vague);
    EXPECT_EQ(specific_item_phrase(&value), u"") << vague;
  }
  const Json named = parse("\" Iron Sword \"");
  EXPECT_EQ(specific_item_phrase(&named), u"iron sword");
}

}  // namespace
}  // namespace pimlet::game
