/*
 * Checks the world view built from a JSON snapshot. Records from the look target and the nearby
 * lists merge under ids matched regardless of letter case and a trailing space. A held object is
 * blanked unless it is reported and fits the inventory. Timed slots, observations and pointing
 * entries expire as the view's now moves on. Each test either builds a view through
 * build_world_view at a chosen now, or fills now and world by hand and calls read_attention, then
 * moves now forward and checks lookups, memory and expiry.
 */
#include "game/world/world_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Every fixture is parsed first and built at now 100000 unless a test passes another time; the
// expiry steps below count forward from that value.
WorldView view_of(const std::string& raw, double now = 100000) { return build_world_view(parse(raw), now); }

TEST(WorldView, FindsMergedRecordsByAnyCaseOfTheirIds) {
  // The look target and the nearby actor share an id up to case, so they become one record; the
  // object with an empty id must not enter the index at all.
  WorldView view = view_of(R"({"focus": {"lookTarget": {"id": "Wolf", "name": "Wolf", "kind": "actor"}},
      "actors": {"nearby": [{"id": "wolf", "kind": "actor", "isHostile": true, "name": "Wolf"}]},
      "objects": {"nearby": [{"id": "", "kind": "object"}]}})");
  // Upper case, a trailing space and the original spelling all reach the merged record, which
  // carries isHostile from the actor list although the look target lacks it.
  for (const char16_t* id : {u"WOLF", u"wolf ", u"Wolf"}) {
    const Json* found = view.find(id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["isHostile"], true) << "the merged record";
  }
  // Empty and blank-only ids match nothing, in the live index or in memory.
  EXPECT_EQ(view.find(u""), nullptr);
  EXPECT_EQ(view.find(u"   "), nullptr);
  EXPECT_EQ(view.find_remembered(u""), nullptr);
  // The object with the empty id left no entry with an empty key.
  for (const WorldView::IndexEntry& entry : view.index) EXPECT_FALSE(entry.key.empty());
  // An entity in this snapshot has age 0; one never seen reports an infinite age rather than some
  // large finite number.
  EXPECT_EQ(view.remembered_age(u"wolf"), 0);
  EXPECT_TRUE(std::isinf(view.remembered_age(u"bear")));
  // The look target and the actor record count as a single entity.
  EXPECT_EQ(view.entities().size(), 1u);
}

TEST(WorldView, LaterRecordsMergeOnlyUnderTheFormTheyShare) {
  // The first record's other forms keep it as it came, in the index and in memory, however many
  // later records of its id are merged (the second merge lands on a slot no other form uses). The
  // world goes straight to the index: normalising would already merge the look target with the list.
  WorldView view;
  view.now = 100000;
  view.world = parse(R"({"focus": {"lookTarget": {"id": "wolf", "refId": "0x0A", "name": "Wolf", "kind": "actor"}},
      "actors": {"nearby": [{"id": "wolf", "kind": "actor", "isHostile": true, "name": "Wolf"},
                            {"id": "wolf", "kind": "actor", "name": "Wolf", "level": 7}]}})");
  view.read_attention();
  // The plain key wolf gathers both list records: isHostile from the first and level from the
  // second.
  const Json* merged = view.find(u"wolf");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ((*merged)["isHostile"], true);
  EXPECT_EQ((*merged)["level"], 7);
  const Json* remembered = view.find_remembered(u"wolf");
  ASSERT_NE(remembered, nullptr);
  EXPECT_EQ((*remembered)["level"], 7);
  // Counts the index keys other than wolf, which the look target brought in; the test needs at
  // least one to mean anything.
  std::size_t other_forms = 0;
  for (const WorldView::IndexEntry& entry : view.index) {
    if (entry.key == u"wolf") continue;
    ++other_forms;
    // Under each such key both the live lookup and memory still hold the look target as it came:
    // its refId and none of the merged fields.
    for (const Json* first : {view.find(entry.key), view.find_remembered(entry.key)}) {
      ASSERT_NE(first, nullptr);
      EXPECT_FALSE(first->contains("isHostile"));
      EXPECT_FALSE(first->contains("level"));
      EXPECT_EQ((*first)["refId"], "0x0A");
    }
  }
  EXPECT_GT(other_forms, 0u);
}

TEST(WorldView, HeldObjectMustBeReportedAndInACompleteInventory) {
  // What a dropped held object becomes: empty base id and name, and hasObject false.
  const Json blank = parse(R"({"baseId": "", "name": "", "hasObject": false})");
  struct Case {
    const char* companion;
    bool kept;
  };
  // Traced case by case: not reported is dropped; reported with no inventory is kept; a complete
  // inventory (3 of 3 stacks) without it is dropped; an incomplete one (2 of 3) keeps it; and a
  // complete one holding Red Apple keeps Apple.
  const Case cases[] = {
      {R"({"heldObject": {"name": "Apple", "hasObject": true, "reported": false}})", false},
      {R"({"heldObject": {"name": "Apple", "hasObject": true, "reported": true}})", true},
      {R"({"heldObject": {"name": "Apple", "hasObject": true, "reported": true},
          "inventory": {"itemsKnown": true, "includedStacks": 3, "totalStacks": 3,
                        "items": [{"name": "Bread", "count": 1}]}})",
       false},
      {R"({"heldObject": {"name": "Apple", "hasObject": true, "reported": true},
          "inventory": {"itemsKnown": true, "includedStacks": 2, "totalStacks": 3,
                        "items": [{"name": "Bread", "count": 1}]}})",
       true},
      {R"({"heldObject": {"name": "Apple", "hasObject": true, "reported": true},
          "inventory": {"itemsKnown": true, "includedStacks": 3, "totalStacks": 3,
                        "items": [{"name": "Red Apple", "count": 1}]}})",
       true},
  };
  for (const Case& c : cases) {
    const WorldView view = view_of(std::string(R"({"companion": )") + c.companion + "}");
    const Json& held = view.world["companion"]["heldObject"];
    if (c.kept) {
      EXPECT_EQ(held["name"], "Apple") << c.companion;
    } else {
      // The dump comparison pins the serialised text as well as value equality.
      EXPECT_EQ(held, blank) << c.companion;
      EXPECT_EQ(held.dump(), blank.dump());
    }
  }
}

TEST(WorldView, RecencySlotsAndTheirWindows) {
  WorldView view = view_of("{}", 100000);
  const Json no_id = parse(R"({"name": "Stick"})");
  // A thrown item without an id and a null entity are both refused, and neither leaves an
  // observation.
  EXPECT_EQ(view.note_thrown_item(&no_id), nullptr);
  EXPECT_EQ(view.note_recent_entity(nullptr), nullptr);
  EXPECT_TRUE(view.observations().empty());

  const Json stick = parse(R"({"id": "stick-1", "name": "Stick"})");
  // A thrown item with an id also becomes an observation: reason player_item_event, weight 1 and a
  // window of 15000.
  ASSERT_NE(view.note_thrown_item(&stick), nullptr);
  const auto observed = view.observations();
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0]->reason, u"player_item_event");
  EXPECT_EQ(observed[0]->theme, u"theme");
  EXPECT_EQ(observed[0]->weight, 1);
  EXPECT_EQ(observed[0]->expires_at - observed[0]->at, 15000);

  const Json wolf = parse(R"({"id": "wolf-1", "kind": "actor"})");
  // Both slots hold the same wolf record; memory finds it again under the id in upper case.
  view.note_recent_entity(&wolf);
  view.note_recent_acted_referent(&wolf);
  EXPECT_EQ(view.recent_entity().second, 100000);
  EXPECT_NE(view.find_remembered(u"WOLF-1"), nullptr);

  struct Step {
    double now;
    bool thrown, entity, actor, remembered;
  };
  // Each row moves now forward from the notes at 100000. The thrown item and the remembered wolf-1
  // last through 115000 and are gone at 115001, the recent entity is gone by 130001 and the acted
  // referent by 160001.
  const Step steps[] = {{115000, true, true, true, true},
                        {115001, false, true, true, false},
                        {130001, false, false, true, false},
                        {160001, false, false, false, false}};
  for (const Step& s : steps) {
    view.now = s.now;
    EXPECT_EQ(view.thrown_item() != nullptr, s.thrown) << s.now;
    EXPECT_EQ(view.recent_entity().first != nullptr, s.entity) << s.now;
    EXPECT_EQ(view.recent_acted_referent() != nullptr, s.actor) << s.now;
    EXPECT_EQ(view.find_remembered(u"wolf-1") != nullptr, s.remembered) << s.now;
  }
}

TEST(WorldView, ObservationsAreCappedDeduplicatedAndOrdered) {
  WorldView view = view_of("{}");
  // Nine observations overflow a cap of eight, so e0, the oldest, is dropped; an empty reason is
  // stored as observation.
  for (int i = 0; i < 9; ++i) {
    const Json entity = parse(R"({"id": "e)" + std::to_string(i) + R"("})");
    ASSERT_NE(view.add_observation(&entity, u"", u"", 0.5, 1000), nullptr);
  }
  ASSERT_EQ(view.observation_records.size(), 8u);
  EXPECT_EQ(view.observation_records.front().entity["id"], "e1") << "the oldest was dropped";
  EXPECT_EQ(view.observation_records.front().reason, u"observation");

  // E3 matches e3 regardless of case and replaces it rather than adding a ninth record; with a NaN
  // weight the record, now at the back, keeps 0.5.
  const Json again = parse(R"({"id": "E3", "name": "again"})");
  view.add_observation(&again, u"seen", u"", std::nan(""), 1000);
  EXPECT_EQ(view.observation_records.size(), 8u) << "the earlier record of the same entity was replaced";
  EXPECT_EQ(view.observation_records.back().weight, 0.5);

  const Json thing = parse(R"({"id": "x"})");
  // A window of zero or of infinity is refused.
  EXPECT_EQ(view.add_observation(&thing, u"", u"", 1, 0), nullptr);
  EXPECT_EQ(view.add_observation(&thing, u"", u"", 1, INFINITY), nullptr);

  // Heavier weight sorts first; between equal weights the one added later, at now 10, goes ahead
  // of the one added at 0.
  WorldView ordered = view_of("{}", 0);
  const Json light = parse(R"({"id": "light"})"), heavy = parse(R"({"id": "heavy"})");
  const Json first = parse(R"({"id": "first"})"), later = parse(R"({"id": "later"})");
  ordered.add_observation(&light, u"", u"", 0.4, 10000);
  ordered.add_observation(&heavy, u"", u"", 0.9, 10000);
  ordered.add_observation(&first, u"", u"", 0.2, 10000);
  ordered.now = 10;
  ordered.add_observation(&later, u"", u"", 0.2, 10000);
  std::vector<std::string> ids;
  for (const WorldView::Observation* o : ordered.observations()) ids.push_back(o->entity["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"heavy", "light", "later", "first"}));
}

TEST(WorldView, PointingEntriesStayReadableAfterCopiesAndMoves) {
  const std::string raw = R"({"focus": {
      "handPointing": {"left": {"target": {"id": "a", "name": "Apple", "tags": ["focus", "food"]}},
                       "right": {"target": {"targetEntityId": "B", "name": "Bread"}}},
      "pointing": {"target": {"refId": "0x33", "name": "Cup"}}}})";
  WorldView view = view_of(raw);
  // The three real entries must stay readable after pointed grows by 100 fillers and the whole
  // view is moved.
  for (int i = 0; i < 100; ++i) view.pointed.emplace_back(Json{{"filler", i}});
  WorldView moved = std::move(view);
  // Left hand, right hand, then general pointing; each target is recognised by its id,
  // targetEntityId or refId.
  const auto recent = moved.recent_pointing();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ((*recent[0].first)["name"], "Apple");
  EXPECT_EQ((*recent[0].first)["tags"], parse(R"(["food"])")) << "attention tags stripped";
  EXPECT_EQ((*recent[1].first)["name"], "Bread");
  EXPECT_EQ((*recent[2].first)["name"], "Cup");

  // The hand and the general pointing name the same id up to case, so only one entry remains, the
  // general pointing's New.
  WorldView same = view_of(R"({"focus": {"handPointing": {"left": {"target": {"id": "a", "name": "Old"}}},
      "pointing": {"target": {"id": "A", "name": "New"}}}})");
  const auto one = same.recent_pointing();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ((*one[0].first)["name"], "New");
  // Every pointing entry leaves the recent window once now is 8001 past the snapshot.
  same.now += 8001;
  EXPECT_TRUE(same.recent_pointing().empty());
}

}  // namespace
}  // namespace pimlet::game
