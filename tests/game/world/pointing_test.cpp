/*
 * Tests pointed_target, which builds a fixed-order pointing record from a pointing value and the
 * snapshot's other records, together with the identity merge behind it and the VR hand readers.
 * The merge joins an entity with every record that shares one of its lowercased id forms, and it
 * grows the form set as records join, so list order decides which records are merged. A randomized
 * test checks EntityList::merged_same against a one-by-one pass written here.
 */
#include "game/world/pointing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/entity_identity.h"
#include "game/world/entity_labels.h"
#include "game/world/value_accessors.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const char* text) { return parse_json<Json>(text); }

// A point alone is enough for a record, which is filled with empty text, nulls and the defaults
// reachable true and confidence 0; reachable text "false" still reads true and an object
// confidence reads 0.
TEST(Pointing, RecordWithOnlyAPointHasDefaultsAndNoneWithoutIt) {
  const Json with_point = parse(R"({"point": {"x": 1}, "reachable": "false", "confidence": {}})");
  const Json record = pointed_target(&with_point, {});
  const Json expected = parse(R"({"kind": "", "label": "", "category": "", "material": "", "refId": "",
    "baseId": "", "distance": null, "reachable": true, "confidence": 0, "source": "", "point": {"x": 1},
    "origin": null, "direction": null, "target": null, "surface": null})");
  EXPECT_EQ(record, expected);
  EXPECT_EQ(record.dump(), expected.dump()) << "member order";

  // Without a usable point or any other known member the result is null rather than an empty
  // record.
  for (const char* nothing : {R"({"point": 0})", R"({})", "[1]", "\"wolf\"", "null"}) {
    const Json value = parse(nothing);
    EXPECT_TRUE(pointed_target(&value, {}).is_null()) << nothing;
  }
  EXPECT_TRUE(pointed_target(nullptr, {}).is_null());

  // A kind without a point also yields a record; confidence text is parsed and blank distance text
  // becomes null.
  const Json half = parse(R"({"kind": "actor", "confidence": "0.5", "distance": " "})");
  const Json half_record = pointed_target(&half, {});
  EXPECT_EQ(half_record["confidence"], 0.5);
  EXPECT_TRUE(half_record["distance"].is_null());
}

// The label is used unless it looks like an id, a marker or a generic word; it then falls back to
// the target's name and then to the surface's name, and a generic target name is skipped as well.
TEST(Pointing, LabelFallsBackFromIdsMarkersAndGenericWords) {
  struct Case {
    const char* label;
    const char* target_name;
    const char* expected;
  };
  const Case cases[] = {
      {"0001A2B3", "Old Chest", "Old Chest"},
      {"xmarker_01", "Old Chest", "Old Chest"},
      {"Wild Plant", "Old Chest", "Old Chest"},
      {"Wild Plant", "Wild Plant", "Stone Floor"},  // a generic target name is emptied first
      {"Chest of Hugo", "Old Chest", "Chest of Hugo"},
  };
  for (const Case& c : cases) {
    // Rebuilt on each pass because the case writes into it.
    Json pointing = parse(R"({"target": {"id": "chest-1"}, "surface": {"id": "floor-1", "name": "Stone Floor"}})");
    pointing["label"] = c.label;
    pointing["target"]["name"] = c.target_name;
    EXPECT_EQ(pointed_target(&pointing, {})["label"], c.expected) << c.label << " / " << c.target_name;
  }
}

// A target named as a marker is kept only when it reads as hostile: a positive threat number or a
// threat word other than none, a relation that is hostile once trimmed and case is ignored, or an
// isHostile that is a JSON true.
TEST(Pointing, MarkerTargetsStayOnlyWhenHostile) {
  struct Case {
    const char* extra;
    bool kept;
  };
  const Case cases[] = {
      {R"("threat": "none")", false}, {R"("threat": 0)", false},        {R"("threat": true)", false},
      {R"("threat": {})", false},     {R"("threat": 2)", true},         {R"("relation": " Hostile ")", true},
      {R"("isHostile": true)", true}, {R"("isHostile": "yes")", false}, {R"("threat": "low")", true},
  };
  for (const Case& c : cases) {
    // The closing braces end both the target and the pointing object, so the extra member sits
    // inside the target.
    const std::string text =
        std::string(R"({"kind": "actor", "target": {"id": "m7", "name": "DoNotDeleteMarker7", )") + c.extra + "}}";
    const Json pointing = parse(text.c_str());
    EXPECT_EQ(!pointed_target(&pointing, {})["target"].is_null(), c.kept) << c.extra;
  }
}

// A surface is given kind environment whatever it states; its tags are lowercased, trimmed and
// deduplicated, wooden is not kept, and the material follows as a tag.
TEST(Pointing, SurfaceKeepsItsFewTagsAndMaterial) {
  const Json pointing = parse(
      R"({"surface": {"id": "floor", "kind": "furniture", "name": "ground", "material": "Stone",
          "tags": ["Wet", "wooden", "SOLID", " wet "]}})");
  const Json surface = pointed_target(&pointing, {})["surface"];
  EXPECT_EQ(surface["kind"], "environment");
  EXPECT_EQ(surface["tags"], parse(R"(["wet", "solid", "stone"])"));
}

// The target is matched to a snapshot record by id regardless of case, and the merged name then
// feeds the label; a target with no id is dropped.
TEST(Pointing, TargetIsMergedWithTheSnapshotsOtherRecordsAndNeedsAnId) {
  const Json nearby = parse(R"({"id": "wolf-1", "name": "Wolf", "kind": "actor", "isHostile": true})");
  const Json pointing = parse(R"({"target": {"id": "WOLF-1", "kind": "actor"}})");
  const Json record = pointed_target(&pointing, {&nearby});
  EXPECT_EQ(record["target"]["name"], "Wolf");
  EXPECT_EQ(record["label"], "Wolf");

  const Json no_id = parse(R"({"kind": "actor", "target": {"kind": "actor", "level": 3}})");
  EXPECT_TRUE(pointed_target(&no_id, {})["target"].is_null());
}

TEST(Pointing, MergeFollowsTheListOrderAsFormsGrow) {
  // The wolf's record names only its id; a second record of it adds a reference number, which a third
  // record (another id) shares. The third is merged only when it comes after the second.
  const Json wolf = parse(R"({"id": "wolf-1", "kind": "actor"})");
  const Json with_ref = parse(R"({"id": "WOLF-1", "refId": "0x00000014", "name": "Wolf"})");
  const Json by_ref = parse(R"({"id": "grey-wolf", "refId": "0x00000014", "level": 3})");
  const Json stranger = parse(R"({"id": "bear-1", "level": 9})");
  const Json no_id = parse(R"({"name": "Wolf", "level": 7})");
  // In the last case the first by_ref is skipped because the shared refId is not yet known, and
  // the second joins after with_ref.
  const struct {
    const char* order;
    std::vector<const Json*> records;
    Json level;
  } cases[] = {
      {"reference first, then its sharer", {&stranger, &with_ref, &by_ref}, 3},
      {"sharer before the reference", {&by_ref, &with_ref, &stranger}, nullptr},
      {"the entity itself and records without an id", {&wolf, &no_id, &wolf}, nullptr},
      {"the sharer twice around the reference", {&by_ref, &with_ref, &by_ref}, 3},
  };
  for (const auto& c : cases) {
    const Json merged = merge_same_entities(&wolf, EntityList(c.records));
    EXPECT_EQ(merged.value("level", Json()), c.level) << c.order;
    // The entity's own id spelling survives every merge.
    EXPECT_EQ(merged["id"], "wolf-1") << c.order;
  }
  const Json merged = merge_same_entities(&wolf, EntityList({&with_ref}));
  EXPECT_EQ(merged["name"], "Wolf");
  // A null entity merges to JSON null.
  EXPECT_EQ(merge_same_entities(nullptr, EntityList({&wolf})), Json());
  // Nothing to merge leaves the caller to read the entity itself.
  EXPECT_FALSE(EntityList({&stranger, &no_id, &wolf}).merged_same(&wolf));
  EXPECT_EQ(EntityList({&with_ref}).merged_same(&wolf), merged);
}

// The merge as a pass over the list gives it: every later record sharing a form with the merged record
// as it then is, one after another.
std::optional<Json> merged_one_by_one(const Json* entity, const std::vector<const Json*>& records) {
  std::optional<Json> merged;
  // An entity without identity has nothing to match on.
  if (!has_identity(entity)) return merged;
  std::vector<std::u16string> forms = lowered_id_forms(entity);
  for (const Json* record : records) {
    // Skips the entity itself, which may appear in the list, and records with no identity.
    if (record == entity || !has_identity(record)) continue;
    const std::vector<std::u16string> theirs = lowered_id_forms(record);
    // A record joins when any of its forms is already among the merged forms.
    if (std::none_of(theirs.begin(), theirs.end(), [&](const std::u16string& form) {
          return std::find(forms.begin(), forms.end(), form) != forms.end();
        })) {
      continue;
    }
    // The copy is made only on the first match, so an entity matching nothing gives an empty
    // optional, as merged_same does.
    if (!merged) merged = *entity;
    // When merge_entity_into reports true, the forms are recomputed so later records can match
    // through ids the merge gained; a merge that leaves no identity ends the pass.
    if (merge_entity_into(*merged, record)) {
      forms = lowered_id_forms(&*merged);
      if (!has_identity(&*merged)) break;
    }
  }
  return merged;
}

// A record of a hostile list: ids from a small pool in other spellings, other id members now and then,
// kinds that clash with a surface, names that are and are not meaningful, empty members, tags new,
// shared, blank and not text, and a member of its own.
Json hostile_record(std::mt19937& random, int serial) {
  static const char* const kIds[] = {"a", "A ", "bandit-1", " Bandit-1", "b", "wolf", ""};
  static const char* const kKinds[] = {"actor", "environment", "item", "", "npc"};
  static const char* const kNames[] = {"Bandit", "", "XMarkerHeading", "unknown actor", "Wolf", " "};
  // Every draw comes from the shared generator, so each record depends on all earlier draws, and
  // the fixed seed makes the lists reproducible.
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  Json record = Json::object();
  if (pick(5) != 0) record["id"] = kIds[pick(std::size(kIds))];
  if (pick(4) == 0) record["refId"] = kIds[pick(std::size(kIds))];
  if (pick(6) == 0) record["targetEntityId"] = kIds[pick(std::size(kIds))];
  if (pick(3) != 0) record["kind"] = kKinds[pick(std::size(kKinds))];
  if (pick(2) == 0) record["name"] = kNames[pick(std::size(kNames))];
  if (pick(5) == 0) record["baseName"] = kNames[pick(std::size(kNames))];
  // Distance is either blank text or a whole number below 50.
  if (pick(4) == 0) record["distance"] = pick(2) == 0 ? Json(" ") : Json(static_cast<int>(pick(50)));
  if (pick(3) != 0) {
    Json tags = Json::array({"t" + std::to_string(serial)});
    if (pick(2) == 0) tags.push_back(pick(2) == 0 ? "Enemy" : " enemy ");
    if (pick(6) == 0) tags.push_back(serial % 7);
    if (pick(6) == 0) tags.push_back("");
    record["tags"] = std::move(tags);
  } else if (pick(3) == 0) {
    record["tags"] = "x";
  }
  // Named after serial modulo 40, so records share member names with differing values.
  record["k" + std::to_string(serial % 40)] = Json::array({serial});
  if (pick(3) == 0) record["weaponTypes"] = Json::array({"w" + std::to_string(serial)});
  if (pick(10) == 0) record["raw"] = {{"id", kIds[pick(std::size(kIds))]}, {"n", serial}};
  return record;
}

// Lists long enough that the rest of a merge is filled in from the run its forms reach, against the
// pass above, for every record of the list and for one that is not in it.
TEST(EntityList, ARunFilledInAtOnceEqualsMergingOneByOne) {
  // Thirty lists, each holding 40 to 159 records.
  std::mt19937 random(132);
  for (int list = 0; list < 30; ++list) {
    const int count = 40 + static_cast<int>(random() % 120);
    std::vector<Json> store;
    store.reserve(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i < count; ++i) store.push_back(hostile_record(random, i));
    std::vector<const Json*> records;
    for (const Json& record : store) records.push_back(&record);
    // A record listed twice, as a focus member and its list entry are.
    records.insert(records.begin() + count / 2, records[static_cast<std::size_t>(count) / 3]);
    // Not in the list, and sharing the id a with some records, so it checks a merge for an entity
    // outside the list.
    const Json outside = {{"id", "a"}, {"kind", "environment"}, {"tags", {"Outside"}}};
    const EntityList entities(records);
    std::vector<const Json*> entities_to_merge = records;
    entities_to_merge.push_back(&outside);
    // Every listed record, the duplicate included, and outside are merged both ways and compared
    // by dump, so member order must agree too.
    for (const Json* entity : entities_to_merge) {
      const std::optional<Json> expected = merged_one_by_one(entity, records);
      const std::optional<Json> merged = entities.merged_same(entity);
      ASSERT_EQ(merged.has_value(), expected.has_value()) << "list " << list << ": " << entity->dump();
      if (expected) {
        ASSERT_EQ(merged->dump(), expected->dump()) << "list " << list << ": " << entity->dump();
      }
    }
  }
}

// single_grabbed_item gives the one item grabbed across both hands; the same id in both hands,
// case aside, counts as one, while two different items give none.
TEST(Hands, GrabbedItemsAndTheSingleHeldItem) {
  struct Case {
    const char* hands;
    const char* single;  // the name of the one grabbed item, or "" for none
  };
  const Case cases[] = {
      {R"({"left": {"grabbedItem": {"id": "apple-1", "name": "Apple"}},
           "right": {"grabbedItem": {"id": "APPLE-1", "name": "Apple"}}})",
       "Apple"},
      {R"({"left": {"grabbedItem": {"id": "apple-1", "name": "Apple"}},
           "right": {"grabbedItem": {"id": "stick-1", "name": "Stick"}}})",
       ""},
      {R"({"left": {"grabbedItem": {"id": "apple-1", "name": "Apple"}}, "right": {}})", "Apple"},
      {R"({"right": {"grabbedItem": {"id": "apple-1", "name": "Apple"}}})", "Apple"},
      {R"({"left": {}, "right": {}})", ""},
  };
  for (const Case& c : cases) {
    const Json raw = parse(c.hands);
    const Json hands = vr_hands(&raw, {});
    const Json single = single_grabbed_item(&hands);
    EXPECT_EQ(single.is_null() ? std::string() : single["name"].get<std::string>(), c.single) << c.hands;
  }

  // A side that is not an object reads as null, sides not given are left out, and with neither
  // side the result is null.
  const Json left_only = parse(R"({"left": 5})");
  EXPECT_EQ(vr_hands(&left_only, {}), parse(R"({"left": null})"));
  const Json neither = parse(R"({"middle": {}})");
  EXPECT_TRUE(vr_hands(&neither, {}).is_null());
  EXPECT_TRUE(vr_hands(nullptr, {}).is_null());

  // A single hand record carries the hand name, null items, the source text and at, which reads 0
  // from non-numeric text.
  const Json hand = parse(R"({"at": "x"})");
  EXPECT_EQ(vr_hand(&hand, u"left", {}), parse(R"({"hand": "left", "grabbedItem": null, "equippedItem": null,
    "source": "pimlet_vr_hands", "at": 0})"));
}

}  // namespace
}  // namespace pimlet::game
