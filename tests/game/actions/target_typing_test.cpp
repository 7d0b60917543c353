/*
 * Table checks for the target typing helpers that read entity JSON: four kind predicates, whether
 * a position is usable and a target addressable, placeholder and unplaced form ids, argument
 * coercion to declared types, and json_number's choice between integer and float. Each row runs an
 * entity or value through every helper in its group, so one row pins every answer at once,
 * including a null pointer or JSON null. The cases fix the exact edge values, letter case and
 * accepted spellings the helpers allow.
 */
#include "game/actions/target_typing.h"

#include <string>

#include <gtest/gtest.h>

namespace pimlet::game {
namespace {

TEST(TargetTyping, Kinds) {
  const struct {
    const char* what;
    Json entity;
    // Each row gives the expected answer from all four predicates, so a row shows which kinds
    // overlap, such as an item that is also a corpse.
    bool actor, object, edible, lootable;
  } cases[] = {
      {"kind actor", {{"kind", "actor"}}, true, false, false, false},
      {"kind Actor, no tags", {{"kind", "Actor"}}, false, false, false, false},
      {"npc only under raw", {{"raw", {{"tags", {"npc"}}}}}, false, false, false, false},
      {"living hostile", {{"isAlive", true}, {"isHostile", true}}, true, false, false, false},
      {"isAlive as text", {{"isAlive", "true"}, {"isHostile", true}}, false, false, false, false},
      {"hostile, isAlive missing", {{"isHostile", true}}, false, false, false, false},
      {"living, relation hostile", {{"isAlive", true}, {"relation", "hostile"}}, true, false, false, false},
      {"kind Corpse", {{"kind", "Corpse"}}, false, false, false, true},
      {"item and lootable", {{"tags", {"item", "lootable"}}}, false, true, false, false},
      {"item and corpse", {{"tags", {"item", "corpse"}}}, false, true, false, true},
      {"lootable alone", {{"tags", {"lootable"}}}, false, false, false, true},
      {"plant", {{"kind", "plant"}}, false, true, true, false},
      {"fungus tag", {{"tags", {"fungus"}}}, false, true, true, false},
      {"absent", nullptr, false, false, false, false},
  };
  // Traced from the rows: kind "actor" must be lower case while kind "Corpse" still counts as
  // lootable; tags under raw are ignored; a hostile entity is an actor only with isAlive the
  // boolean true.
  for (const auto& c : cases) {
    EXPECT_EQ(is_actor_target(&c.entity), c.actor) << c.what;
    EXPECT_EQ(is_object_target(&c.entity), c.object) << c.what;
    EXPECT_EQ(is_edible_target(&c.entity), c.edible) << c.what;
    EXPECT_EQ(is_lootable_target(&c.entity), c.lootable) << c.what;
  }
}

TEST(TargetTyping, PositionsAndAddresses) {
  const Json xyz = {{"x", 1}, {"y", 2}, {"z", 3}};
  const struct {
    const char* what;
    Json entity;
    bool usable;
    bool addressable;
  } cases[] = {
      {"origin", {{"id", "a"}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}, true, true},
      {"false position, raw position", {{"id", "a"}, {"position", false}, {"raw", {{"position", xyz}}}}, true, true},
      {"coordinate too large", {{"id", "a"}, {"position", {{"x", 10000001}, {"y", 0}, {"z", 0}}}}, false, true},
      {"coordinate at the edge", {{"id", "a"}, {"position", {{"x", -10000000}, {"y", 0}, {"z", 0}}}}, true, true},
      {"missing z", {{"id", "a"}, {"position", {{"x", 1}, {"y", 1}}}}, false, true},
      {"surface without position", {{"id", "SURFACE:table"}}, false, false},
      {"surface with position", {{"id", "surface:table"}, {"position", xyz}}, true, true},
      {"unknown without ids or position", {{"id", "unknown"}}, false, false},
      {"unknown with a ref id", {{"id", "unknown"}, {"refId", "0x1A2B"}}, false, true},
      {"name alone", {{"name", "Old Mill"}}, false, true},
      {"nothing", Json::object(), false, false},
  };
  // Traced from the rows: position falls back to raw.position when it is not an object; each
  // coordinate may reach 10000000 in magnitude, and 10000001 fails; z is required; a surface or
  // "unknown" id needs a position or a refId to be addressable, while a name alone is enough.
  for (const auto& c : cases) {
    EXPECT_EQ(has_usable_position(&c.entity), c.usable) << c.what;
    EXPECT_EQ(is_addressable_target(&c.entity), c.addressable) << c.what;
  }
  const Json text_position = {{"position", "here"}};
  // entity_position returns the position field even when it is text, and has_usable_position then
  // rejects it.
  EXPECT_EQ(entity_position(&text_position), &text_position["position"]);
  EXPECT_FALSE(has_usable_position(&text_position));

  // Placeholder ids are trimmed and compared without case; "nil" is not among them.
  for (const std::u16string_view id : {u"", u"  ", u" Unknown ", u"NONE", u"null"}) EXPECT_TRUE(is_placeholder_id(id));
  EXPECT_FALSE(is_placeholder_id(u"nil"));

  const Json capitals = {{"id", "SKYRIM:FORM:0001A2B3"}};
  const Json nine_digits = {{"id", "skyrim:form:123456789"}};
  // Form ids are matched without case; eight hexadecimal digits pass and nine digits do not.
  EXPECT_TRUE(is_unplaced_form_target(&capitals));
  EXPECT_FALSE(is_unplaced_form_target(&nine_digits));
}

TEST(TargetTyping, Coercion) {
  const struct {
    Json value;
    std::u16string type;
    bool ok;
    Json result;
  } cases[] = {
      {3.9, u"integer", true, 3.0},
      {"-2.5", u"integer", true, -2.0},
      {" YES ", u"boolean", true, true},
      {1, u"boolean", true, true},
      {2, u"boolean", false, nullptr},
      {"off", u"boolean", true, false},
      {false, u"boolean", true, false},
      {42, u"string", true, "42"},
      {"   ", u"string", false, nullptr},
      {" x ", u"", true, "x"},
      {true, u"number", true, 1.0},
      {"", u"number", true, 0.0},
      {"12abc", u"number", false, nullptr},
      {nullptr, u"entity", false, nullptr},
      {Json::array({1, 2}), u"entity", true, Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    // Traced from the rows: integer truncates toward zero (3.9 to 3, "-2.5" to -2); boolean
    // accepts trimmed words in any case and 0 or 1 but not 2; string turns 42 into "42" and
    // rejects blanks; an empty type trims text; number takes true as 1 and "" as 0 but rejects
    // "12abc"; entity passes any non-null value through.
    const auto [ok, result] = coerce_argument(&c.value, c.type);
    EXPECT_EQ(ok, c.ok) << c.value.dump();
    EXPECT_EQ(result, c.result) << c.value.dump();
    if (c.ok && (c.type == u"integer" || c.type == u"number")) {
      // Coerced integers and numbers come back as JSON floats, never as integers.
      EXPECT_TRUE(result.is_number_float());
    }
  }
  // A null value pointer fails coercion rather than being read.
  EXPECT_FALSE(coerce_argument(nullptr, u"string").first);

  // json_number stores a whole double as an integer, so 3.0 dumps as "3".
  EXPECT_TRUE(json_number(3.0).is_number_integer());
  EXPECT_EQ(json_number(3.0).dump(), "3");
  // 1e19 lies beyond the int64 range, so it stays a float; NaN and fractions do as well.
  EXPECT_TRUE(json_number(1e19).is_number_float());
  EXPECT_TRUE(json_number(2.5).is_number_float());
  EXPECT_TRUE(json_number(std::nan("")).is_number_float());
}

}  // namespace
}  // namespace pimlet::game
