/*
 * Tests the office floor map: a fixed table of 16 cubicles and landmarks in serpentine order, the
 * landmark block built from it, how spoken cubicle codes are normalised, and how cubicles are
 * located relative to the current place and facing. relative_cubicles reads state.office for the
 * node, cell, position, facing and shutters. It reports found plus one cubicle or null per slot,
 * and falls back to not found when that state is missing or has the wrong type.
 */
#include "game/scenes/office/floor_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pimlet::game::office {
namespace {

using Json = nlohmann::ordered_json;

// Wraps an office state as state.office with an empty entities object, the shape relative_cubicles
// reads.
Json world_with(Json office) { return Json{{"state", {{"office", std::move(office)}}}, {"entities", Json::object()}}; }

// Maps a missing cubicle to "none" so expected slot lists can name empty slots.
std::string code_of(const Cubicle* c) { return c ? c->code : "none"; }

// Rows 1 and 3 run from A to D and rows 2 and 4 run from D to A, so neighbours in the table are
// always adjacent on the floor.
TEST(OfficeFloorMap, TableWalksTheRowsAsASerpentine) {
  const struct {
    const char* id;
    const char* label;
    const char* code;
    double x;
    double z;
  } rows[] = {
      {"desk", "your desk", "1A", -6, 7.7},
      {"cell-1B", "cubicle 1B", "1B", -2, 7.7},
      {"cell-1C", "cubicle 1C", "1C", 2, 7.7},
      {"balloon", "red balloon cubicle", "1D", 6, 7.7},
      {"printer", "printer", "2D", 6, 3.7},
      {"cell-2C", "cubicle 2C", "2C", 2, 3.7},
      {"cell-2B", "cubicle 2B", "2B", -2, 3.7},
      {"fern", "fern cubicle", "2A", -6, 3.7},
      {"cooler", "water cooler", "3A", -6, -0.30000000000000004},
      {"cell-3B", "cubicle 3B", "3B", -2, -0.30000000000000004},
      {"cell-3C", "cubicle 3C", "3C", 2, -0.30000000000000004},
      {"yellow", "yellow cubicle", "3D", 6, -0.30000000000000004},
      {"lift", "service lift", "4D", 6, -6.65},
      {"cell-4C", "cubicle 4C", "4C", 2, -4.3},
      {"cell-4B", "cubicle 4B", "4B", -2, -4.3},
      {"archive", "filing cabinets", "4A", -6, -4.3},
  };
  const auto& table = cubicles();
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Cubicle& c = table[i];
    EXPECT_EQ(c.id, rows[i].id) << i;
    EXPECT_EQ(c.label, rows[i].label) << i;
    EXPECT_EQ(c.code, rows[i].code) << i;
    // row is the code's leading digit, column its letter, and row_index is row minus one; for
    // example, "3B" gives row 3, column 'B' and row_index 2.
    EXPECT_EQ(c.row, c.code[0] - '0') << i;
    EXPECT_EQ(c.column, c.code[1]) << i;
    EXPECT_EQ(c.row_index, c.row - 1) << i;
    EXPECT_EQ(c.x, rows[i].x) << i;  // exact: ties between distances rest on these values
    EXPECT_EQ(c.z, rows[i].z) << i;
    // cubicle_index gives each entry's position in the table, which is also the N in the landmark
    // key oN.
    EXPECT_EQ(cubicle_index(c), i);
  }
}

TEST(OfficeFloorMap, LandmarkBlockListsEveryCubicle) {
  const std::string& block = landmark_block();
  // Each landmark line has the form "oN=label;landmark", in table order, from o0 at the desk to
  // o15 at the archive, giving 16 newlines.
  EXPECT_EQ(block.rfind("o0=your desk;landmark\no1=cubicle 1B;landmark\n", 0), 0u);
  const std::string last = "o15=filing cabinets;landmark\n";
  ASSERT_GE(block.size(), last.size());
  EXPECT_EQ(block.substr(block.size() - last.size()), last);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 16);
}

TEST(OfficeFloorMap, SpokenCodes) {
  const struct {
    std::u16string utterance;
    std::u16string normalized;
    std::vector<std::string> references;
  } cases[] = {
      {u"Row two, cubicle bravo", u"2b", {"2B"}},
      {u"go to three dee now", u"go to 3d now", {"3D"}},
      {u"4-a", u"4a", {"4A"}},
      {u"Cubicle three dee and row one alpha", u"cubicle 3d and 1a", {"3D", "1A"}},
      {u"2b, 2B and two bee", u"2b, 2b and 2b", {"2B"}},
      {u"someone b", u"someone b", {}},
      {u"row 5 cubicle a, 1e", u"row 5 cubicle a, 1e", {}},
      {u"", u"", {}},
      {u"one one one a", u"one one 1a", {"1A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_cubicle_codes(c.utterance), c.normalized);
    EXPECT_EQ(cubicle_references(c.utterance), c.references);
  }
}

TEST(OfficeFloorMap, RelativeCubiclesFromPlaceAndFacing) {
  const struct {
    const char* name;
    Json office;
    // next, nearest, farthest, across, behind, ahead, left, right
    std::vector<std::string> slots;
  } cases[] = {
      {"desk", {{"cell", "1A"}}, {"1B", "1B", "3D", "1D", "none", "2A", "none", "1B"}},
      {"2B facing row 4", {{"cell", "2B"}}, {"2A", "2A", "3D", "2C", "1B", "3B", "2A", "2C"}},
      {"2B facing row 1",
       {{"cell", "2B"}, {"facing", {{"x", 0}, {"z", 1}}}},
       {"2A", "2A", "3D", "2C", "3B", "1B", "2C", "2A"}},
      {"4A, last in the walk", {{"cell", "4A"}}, {"4B", "3A", "1D", "none", "3A", "none", "none", "4B"}},
      {"3C with row 4 shut",
       {{"cell", "3C"}, {"shutters", {true, true, true, false}}},
       {"3D", "3D", "1A", "3B", "2C", "none", "3B", "3D"}},
      {"the node wins over the cell",
       {{"node", "your desk"}, {"cell", "3C"}},
       {"1B", "1B", "3D", "1D", "none", "2A", "none", "1B"}},
      {"a node that is no label falls back to the cell",
       {{"node", "hallway"}, {"cell", "1A"}},
       {"1B", "1B", "3D", "1D", "none", "2A", "none", "1B"}},
      {"shutters of other types leave rows in",
       {{"cell", "3C"}, {"shutters", {0, "false", nullptr, Json::object()}}},
       {"3D", "3D", "1A", "3B", "2C", "4C", "3B", "3D"}},
  };
  for (const auto& c : cases) {
    const RelativeCubicles found = relative_cubicles(world_with(c.office));
    ASSERT_TRUE(found.found) << c.name;
    std::vector<std::string> slots;
    // found.slot looks up each slot by name, so the vector follows the order of
    // relative_slot_names.
    for (const std::string_view name : relative_slot_names) slots.push_back(code_of(found.slot(name)));
    EXPECT_EQ(slots, c.slots) << c.name;
  }
}

TEST(OfficeFloorMap, PositionAndFacingLengthShapeTheCone) {
  // Half a unit short of 3B: with a unit facing it is not "more than half a unit" ahead; a facing of length
  // 2 doubles the forward part and reaches it.
  const struct {
    Json facing;
    const char* ahead;
  } cases[] = {{{{"x", 0}, {"z", -1}}, "4B"}, {{{"x", 0}, {"z", -2}}, "3B"}};
  for (const auto& c : cases) {
    // At z 0.2, the position is 0.5 from 3B at z -0.3, which makes 3B the nearest cubicle in both
    // cases.
    const RelativeCubicles found =
        relative_cubicles(world_with({{"cell", "2B"}, {"position", {{"x", -2}, {"z", 0.2}}}, {"facing", c.facing}}));
    EXPECT_EQ(code_of(found.nearest), "3B") << c.facing.dump();
    EXPECT_EQ(code_of(found.ahead), c.ahead) << c.facing.dump();
  }
}

TEST(OfficeFloorMap, MissingOrMistypedStateFallsBack) {
  // Each world lacks usable state: the whole state is missing, state is a string, office is null,
  // the cell is a number, or the cell is unknown and the node is not a string.
  const Json worlds[] = {
      Json::object(),
      Json{{"state", "office"}},
      world_with(nullptr),
      world_with({{"cell", 6}}),
      world_with({{"cell", "5A"}, {"node", 3}}),
  };
  for (const Json& world : worlds) {
    const RelativeCubicles found = relative_cubicles(world);
    EXPECT_FALSE(found.found) << world.dump();
    for (const std::string_view name : relative_slot_names) EXPECT_EQ(found.slot(name), nullptr) << world.dump();
  }
  // A position that gives no numbers makes every distance NaN: ties keep the serpentine preference, and no
  // direction qualifies.
  const RelativeCubicles lost = relative_cubicles(world_with({{"cell", "2B"}, {"position", "somewhere"}}));
  ASSERT_TRUE(lost.found);
  EXPECT_EQ(code_of(lost.nearest), "2A");
  EXPECT_EQ(code_of(lost.farthest), "2A");
  EXPECT_EQ(lost.ahead, nullptr);
  EXPECT_EQ(lost.left, nullptr);
}

}  // namespace
}  // namespace pimlet::game::office
