/*
 * Checks that a default Snapshot holds empty values, and that snapshot_entity finds an entry only
 * by an exact short id. It also checks that a copied Snapshot carries entities of its own.
 */
#include "game/world/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace pimlet::game {
namespace {

TEST(Snapshot, DefaultIsEmpty) {
  const Snapshot snapshot;
  EXPECT_EQ(snapshot.world, nullptr);
  EXPECT_EQ(snapshot.at, 0);
  // seq starts at -1, unlike the other numbers, and a lookup in the empty entries list finds
  // nothing.
  EXPECT_EQ(snapshot.seq, -1);
  EXPECT_FALSE(snapshot.web_game);
  EXPECT_FALSE(snapshot.thrown.has_value());
  EXPECT_FALSE(snapshot.look_target.has_value());
  EXPECT_FALSE(snapshot.look_surface.has_value());
  EXPECT_EQ(snapshot.thrown_read_at, 0);
  EXPECT_TRUE(snapshot.entries.empty());
  EXPECT_TRUE(snapshot.lines.empty());
  EXPECT_TRUE(snapshot.short_ids.empty());
  EXPECT_EQ(snapshot_entity(snapshot, "o0"), nullptr);
}

TEST(Snapshot, FindsEntriesByExactShortId) {
  Snapshot one;
  one.entries.push_back({"o0", Json{{"id", "wolf"}}});
  // three begins as a copy of one, so o0 ("wolf") is its first entry and o2 its third.
  Snapshot three = one;
  three.entries.push_back({"o1", Json{{"id", "bear"}}});
  three.entries.push_back({"o2", Json{{"id", "fox"}}});

  struct Case {
    const Snapshot* snapshot;
    const char* id;
    const char* expected;  // entity "id", or nullptr for none
  };
  // Matching is exact and case-sensitive: a different case, a prefix, a longer id, a leading space
  // and the empty id all miss.
  const Case cases[] = {
      {&one, "o0", "wolf"},   {&one, "o1", nullptr},   {&one, "O0", nullptr}, {&one, "o", nullptr},
      {&one, "o00", nullptr}, {&one, " o0", nullptr},  {&one, "", nullptr},   {&three, "o2", "fox"},
      {&three, "o1", "bear"}, {&three, "O1", nullptr},
  };
  for (const Case& c : cases) {
    const Json* found = snapshot_entity(*c.snapshot, c.id);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.id;
    } else {
      ASSERT_NE(found, nullptr) << c.id;
      EXPECT_EQ(found->at("id"), c.expected);
    }
  }

  // A copy has its own entries: a tag added to the copy leaves the original as it was.
  Snapshot copy = three;
  // entries[1] is the "o1" bear, which is the entry the two lookups below read.
  copy.entries[1].entity["tags"] = Json::array({"hostile"});
  EXPECT_FALSE(snapshot_entity(three, "o1")->contains("tags"));
  EXPECT_TRUE(snapshot_entity(copy, "o1")->contains("tags"));
}

}  // namespace
}  // namespace pimlet::game
