/*
 * Tests the entity label helpers. These decide whether a name is a marker, a generic label or a
 * meaningful name, and build a display label from names, material, tags, known base ids and kind.
 * The tests also cover comparing two records by reference identity, merging two records, and
 * finding a record by id across a world snapshot's target lists. The merge tests also check that
 * merge_entity leaves both inputs unchanged, and that the in-place merge_entity_into reaches the
 * same result. Case tables are parsed with parse_json, and UTF-16 results are compared as UTF-8.
 */
#include "game/world/entity_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const char* text) { return parse_json<Json>(text); }
std::string utf8(const std::u16string& text) { return js_text::to_utf8(text); }

TEST(EntityLabels, NameTests) {
  struct Case {
    const char16_t* text;
    bool marker;
    bool generic;
    bool meaningful;
  };
  // Editor-style ids (camel case, trailing digits) and "do not" phrases are markers. An apostrophe
  // or a very short text is not. A hex form id is neither a marker nor a name. Generic labels are
  // trimmed and case-blind, and include "Generators" but not "Trees". Text made only of no-break
  // and ideographic spaces counts as blank. Non-ASCII letters and a lone surrogate are treated as
  // names.
  const Case cases[] = {
      {u"XMarkerHeading", true, false, false},
      {u"Do Not Delete", true, false, false},
      {u"do not touch me", true, false, false},
      {u"WEDeerPelt01", true, false, false},
      {u"ironOre", true, false, false},
      {u"Bandit Chief", false, false, true},
      {u"Lydia", false, false, true},
      {u"Dragonstone", false, false, true},
      {u"Jarl's Son2", false, false, true},  // the apostrophe rules out an editor id
      {u"ab1", false, false, true},          // too short for an editor id
      {u"0004B016", false, false, false},    // a form id, not a marker, and no name either
      {u"  Unknown Actor ", false, true, false},
      {u"POINTED LOCATION", false, true, false},
      {u"Generators", false, true, false},
      {u"Trees", false, false, true},
      {u"", false, false, false},
      {u"\u00a0\u3000", false, false, false},
      {u"Ærøskøbing", false, false, true},
      {u"\xd800Lone", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    EXPECT_EQ(is_marker_name(c.text), c.marker);
    EXPECT_EQ(is_generic_label(c.text), c.generic);
    const Json value = js_text::to_utf8(c.text);
    EXPECT_EQ(is_meaningful_name(&value), c.meaningful);
  }
  // Non-string values are turned into text first, so a number or an object counts as a name.
  const Json number = 12;
  EXPECT_TRUE(is_meaningful_name(&number));
  const Json object = parse("{}");
  EXPECT_TRUE(is_meaningful_name(&object));  // "[object Object]" is text like any other
  EXPECT_FALSE(is_meaningful_name(nullptr));
}

TEST(EntityLabels, Labels) {
  struct Case {
    const char* entity;
    const char* expected;
  };
  // A meaningful name wins, otherwise baseName, and a hex-id name gives way to baseName. An actor
  // keeps a generic name, while an environment's "pointed location" becomes "Surface" unless a
  // baseName exists. Marker names fall to material ("Bare Stone") or to a title-cased tag, with
  // underscores turned into spaces and non-string tags skipped.
  const Case cases[] = {
      {R"({"name": "0000001A", "baseName": "Wolf"})", "Wolf"},
      {R"({"name": "  Lydia  "})", "Lydia"},
      {R"({"name": "Unknown Actor", "kind": "actor"})", "Unknown Actor"},
      {R"({"name": "pointed location", "kind": "environment"})", "Surface"},
      {R"({"name": "Pointed Location", "baseName": "container", "kind": "environment"})", "container"},
      {R"({"name": "XMarkerHeading", "material": "Stone"})", "Bare Stone"},
      {R"({"name": "XMarkerHeading", "tags": ["wet", "grass"]})", "Grass"},
      {R"({"name": "object", "tags": [7, "Distant_Terrain"]})", "Distant Terrain"},
      {R"({"baseId": "0004B016", "kind": "actor"})", "Pine Tree"},
      {R"({"name": "tree", "game": {"skyrim": {"baseId": "0x000BB94D"}}})", "Dragon's Tongue"},
      {R"({"raw": {"game": {"skyrim": {"baseId": "0x000bb953"}}}})", "Wheat"},
      {R"({"baseId": "junk", "id": "entity:skyrim:0x000bcf33"})", "Snowberries"},
      {R"({"targetBaseId": "000A731C"})", "Dead Shrub"},
      {R"({"baseId": 307222})", "Pine Tree"},
      {R"({"targetBaseId": 307222})", "Pine Tree"},
      {R"({"baseId": "307222"})", "Unknown"},
      {R"({"baseId": 1e300})", "Unknown"},
      {R"({"baseId": -307222})", "Unknown"},
      {R"({"baseId": 307222.5})", "Unknown"},
      {R"({"kind": "actor", "tags": ["tree"]})", "Tree"},
      {R"({"kind": "Corpse"})", "Unknown Corpse"},
      {R"({"tags": ["NPC"]})", "Unknown Actor"},
      {R"({"kind": "environment"})", "Surface"},
      {R"({"kind": "", "tags": ["", null]})", "Unknown"},
      {R"({"name": ["a", "b"]})", "a,b"},
      {R"({"name": {"x": 1}})", "[object Object]"},
      {"{}", "Unknown"},
      {"[1, 2]", "Unknown"},
      {"\"Wolf\"", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const Json entity = parse(c.entity);
    EXPECT_EQ(utf8(entity_label(&entity, u"Unknown")), c.expected);
  }
  EXPECT_EQ(utf8(entity_label(nullptr, u"fallback")), "fallback");
  EXPECT_EQ(utf8(known_base_label(nullptr)), "");
}

TEST(EntityLabels, SameIdentity) {
  struct Case {
    const char* first;
    const char* second;
    bool expected;
  };
  // Only reference ids count, in any of their forms: refId, targetRefId, raw.refId or an
  // entity-ref id. Base ids, names and blank ids never make two records one. Each case is also
  // checked in the reverse order.
  const Case cases[] = {
      {R"({"refId": "0x14"})", R"({"id": "entity:skyrim:0x00000014"})", true},
      {R"({"id": "ENTITY:Skyrim:0x00000014"})", R"({"refId": 20})", true},
      {R"({"raw": {"refId": "0x14"}})", R"({"targetRefId": "ref:0x14"})", true},
      {R"({"id": "a", "baseId": "0x99"})", R"({"id": "b", "baseId": "0x99"})", false},
      {R"({"baseId": "0x99"})", R"({"baseId": "0x99"})", false},
      {R"({"name": "Wolf"})", R"({"id": "Wolf"})", false},
      {R"({"id": "  "})", R"({"id": "  "})", false},
      {"7", "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    const Json first = parse(c.first);
    const Json second = parse(c.second);
    EXPECT_EQ(same_identity(&first, &second), c.expected);
    EXPECT_EQ(same_identity(&second, &first), c.expected);
  }
  EXPECT_FALSE(same_identity(nullptr, nullptr));
}

TEST(EntityLabels, Merge) {
  struct Case {
    const char* first;
    const char* second;
    const char* expected;
  };
  // A first meaningful name is kept. An "Unknown" name gives way to "Wolf" but not to "Door".
  // Empty and marker names are filled from the second record. The second record adds only missing
  // fields with values (health 0.5) and never replaces the first id. Blank or empty fields of the
  // first record are filled.
  const Case cases[] = {
      {R"({"name": "Unknown"})", R"({"name": "Wolf"})", R"({"name": "Wolf"})"},
      {R"({"name": "Wolf"})", R"({"name": "Lupus"})", R"({"name": "Wolf"})"},
      {R"({"baseName": "XMarker"})", R"({"baseName": "Bear"})", R"({"baseName": "Bear"})"},
      {R"({"name": "Unknown"})", R"({"name": "Door"})", R"({"name": "Unknown"})"},
      {R"({"name": ""})", R"({"name": "Door"})", R"({"name": "Door"})"},
      {R"({"id": "a"})", R"({"health": 0.5, "id": "b", "level": null, "x": []})", R"({"id": "a", "health": 0.5})"},
      {R"({"health": 0.2, "distance": " ", "pos": {}})", R"({"health": 0.5, "distance": 4, "pos": {"x": 1}})",
       R"({"health": 0.2, "distance": 4, "pos": {"x": 1}})"},
      {R"({"kind": "environment", "tags": ["Wet", "wet"]})", R"({"kind": "Object", "tags": ["barrel"]})",
       R"({"kind": "environment", "tags": ["wet"]})"},
      {R"({"kind": "actor", "tags": ["Wolf"]})", R"({"kind": "Actor", "tags": [" hostile ", "wolf"]})",
       R"({"kind": "actor", "tags": ["wolf", "hostile"]})"},
      {R"({"kind": "object", "tags": "x"})", R"({"kind": "item"})", R"({"kind": "object", "tags": "x"})"},
      {R"({"tags": ["a"]})", R"({"tags": [null, "B"]})", R"({"tags": ["a", "b"]})"},
      {R"({"name": "Wolf"})", "42", R"({"name": "Wolf"})"},
      // A first record that is no object reads as an empty one rather than failing.
      {"42", R"({"name": "Wolf", "tags": ["x"]})", R"({"name": "Wolf", "tags": ["x"]})"},
      {"null", "null", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    const Json first = parse(c.first);
    const Json second = parse(c.second);
    // The snapshots prove that merge_entity modifies neither input, and that merge_entity_into
    // changes only its target.
    const Json first_before = first;
    const Json second_before = second;
    EXPECT_EQ(merge_entity(&first, &second).dump(), parse(c.expected).dump());
    EXPECT_EQ(first, first_before);
    EXPECT_EQ(second, second_before);
    Json in_place = first;
    merge_entity_into(in_place, &second);
    EXPECT_EQ(in_place.dump(), parse(c.expected).dump());
    EXPECT_EQ(second, second_before);
  }
  EXPECT_EQ(merge_entity(nullptr, nullptr).dump(), "{}");
  // Merging a record into itself, where the source aliases the target, must give the same result
  // as the copying merge.
  Json itself = parse(R"({"id": "a", "tags": ["Wolf", "wolf"]})");
  const Json expected = merge_entity(&itself, &itself);
  merge_entity_into(itself, &itself);
  EXPECT_EQ(itself, expected);
}

TEST(EntityLabels, MergeInPlaceTellsWhenTheIdFormsMayChange) {
  // The caller keeps a record's id forms across a merge that answers false.
  struct Case {
    const char* first;
    const char* second;
    bool named;
  };
  // The merge answers true when it adds or fills anything id forms are read from: refId,
  // targetEntityId, a blank name, raw.id or a nested game refId. It answers false when only
  // ordinary fields or tags change, or when the id already exists.
  const Case cases[] = {
      {R"({"id": "a"})", R"({"health": 1, "tags": ["x"]})", false},
      {R"({"id": "a"})", R"({"id": "b", "kind": "actor"})", false},
      {R"({"id": "a"})", R"({"refId": "0x14"})", true},
      {R"({"refId": "0x14"})", R"({"targetEntityId": "wolf"})", true},
      {R"({"id": "a", "name": ""})", R"({"name": "Wolf"})", true},
      {R"({"id": "a", "raw": {}})", R"({"raw": {"id": "b"}})", true},
      {R"({"id": "a"})", R"({"game": {"skyrim": {"refId": "0x14"}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    Json merged = parse(c.first);
    const Json second = parse(c.second);
    const std::vector<std::u16string> before = lowered_id_forms(&merged);
    EXPECT_EQ(merge_entity_into(merged, &second), c.named);
    // A false answer must leave the lowered id forms exactly as they were.
    if (!c.named) EXPECT_EQ(lowered_id_forms(&merged), before);
  }
}

TEST(EntityLabels, ReadTargetRefs) {
  const Json world = parse(R"({
    "focus": {
      "lookTarget": {"id": "wolf-1", "name": "look"},
      "pointing": {"target": null, "surface": 5},
      "handPointing": {"left": {"target": {"refId": "0x30", "name": "left hand"}}},
      "forwardTargets": [{"id": "fwd"}, 0]
    },
    "player": {"hands": {"right": {"grabbedItem": {"id": "cup", "name": "grabbed"}}}},
    "companion": {
      "heldObject": {"hasObject": "true", "id": "bone"},
      "attention": {"target": {"id": "bone", "name": "attention"}}
    },
    "actors": {"nearby": [{"id": "wolf-1", "name": "nearby"}, {"refId": "0x14", "name": "by ref"}],
               "recentAttackers": {"id": "atk"}},
    "objects": {"nearby": [{"id": "fwd", "name": "late"}]},
    "crime": {"nearbyGuards": [{"id": "guard", "name": "guard"}]}
  })");
  struct Case {
    const char16_t* id;
    const char* name;  // null when nothing is found
  };
  // The look target wins for wolf-1 over the nearby actor, and the companion's attention target
  // wins for bone over the held object. Nearby actors match any ref form. A hand-pointing refId
  // 0x30 matches 48. An object recentAttackers is not searched, and blank ids find nothing.
  const Case cases[] = {
      {u"wolf-1", "look"},   {u" wolf-1 ", "look"},     {u"bone", "attention"}, {u"ref:0x14", "by ref"},
      {u"20", "by ref"},     {u"0x00000014", "by ref"}, {u"48", "left hand"},   {u"cup", "grabbed"},
      {u"guard", "guard"},   {u"atk", nullptr},         {u"", nullptr},         {u"  ", nullptr},
      {u"missing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.id));
    const Json* found = read_target_refs(&world, c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->value("name", ""), c.name);
    }
  }
  // The forward target entry, which has no name, is returned ahead of the named one among nearby
  // objects.
  const Json* forward = read_target_refs(&world, u"fwd");
  ASSERT_NE(forward, nullptr);
  EXPECT_FALSE(forward->contains("name"));

  const Json guards = parse(R"({"crime": {"nearbyGuards": [{"id": "guard"}]}})");
  // The result is a pointer into the given world, not a copy.
  EXPECT_EQ(read_target_refs(&guards, u"guard"), &guards["crime"]["nearbyGuards"][0]);
  const Json held = parse(R"({"companion": {"heldObject": {"hasObject": true, "id": "bone"}}})");
  EXPECT_EQ(read_target_refs(&held, u"bone"), &held["companion"]["heldObject"]);
  // Wrong shapes anywhere along the path give null rather than failing.
  for (const char* hostile : {"null", "[]", "\"focus\"", R"({"focus": [], "actors": {"nearby": "wolf-1"}})"}) {
    const Json value = parse(hostile);
    EXPECT_EQ(read_target_refs(&value, u"wolf-1"), nullptr) << hostile;
  }
  EXPECT_EQ(read_target_refs(nullptr, u"wolf-1"), nullptr);
}

}  // namespace
}  // namespace pimlet::game
