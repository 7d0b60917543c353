/*
 * Checks the two-way table between semantic action names and game action ids. Lookups in both
 * directions must match exactly, with no case folding or trimming. The "none" name maps to an
 * empty id, and every pair with a non-empty id must map back to its own name.
 */
#include "game/actions/action_ids.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace pimlet::game {
namespace {

TEST(ActionIdTable, BothLookups) {
  struct Case {
    std::u16string_view name;
    std::optional<std::string_view> id;
  } forward[] = {
      {u"stay", "dog_wait"},   {u"come", "dog_come_here"}, {u"unsneak", "dog_stop_sneak"}, {u"none", ""},
      {u"sit", "dog_sit"},     {u"Sit", std::nullopt},     {u"sit ", std::nullopt},        {u"", std::nullopt},
      {u"dog_sit", std::nullopt},
  };
  // Only exact names resolve. "Sit", a trailing space, an empty name and an id passed as a name
  // all give nullopt, while "none" gives an engaged empty id rather than nullopt.
  for (const Case& c : forward) EXPECT_EQ(action_id_table.game_action_id(c.name), c.id) << c.id.value_or("none");

  struct Reverse {
    std::string_view id;
    std::optional<std::u16string_view> name;
  } reverse[] = {
      {"dog_wait", u"stay"}, {"dog_sit_wait", u"sit_wait"}, {"dog_stop_sneak", u"unsneak"},
      {"", std::nullopt},    {"dog_Wait", std::nullopt},     {"stay", std::nullopt},
  };
  for (const Reverse& c : reverse) EXPECT_EQ(action_id_table.semantic_name(c.id), c.name) << c.id;
}

TEST(ActionIdTable, NamesAndIdsAreUnique) {
  std::set<std::u16string_view> names;
  std::set<std::string_view> ids;
  for (const ActionIdPair& pair : action_id_table.pairs()) {
    EXPECT_TRUE(names.insert(pair.name).second);
    // An empty id marks the "none" pair and no other, which is why empty ids are left out of the
    // uniqueness and reverse checks below.
    EXPECT_EQ(pair.id.empty(), pair.name == u"none");
    if (!pair.id.empty()) {
      EXPECT_TRUE(ids.insert(pair.id).second) << pair.id;
      EXPECT_EQ(action_id_table.semantic_name(pair.id), pair.name);
    }
  }
  // Pins the table size, so adding or removing a pair means updating this count.
  EXPECT_EQ(names.size(), 38u);
}

}  // namespace
}  // namespace pimlet::game
