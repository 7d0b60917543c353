#include "game/world/entity_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/entity_labels.h"
#include "game/world/value_accessors.h"
#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

Json tags_from(int first, int count) {
  Json tags = Json::array();
  for (int i = first; i < first + count; ++i) tags.push_back("t" + std::to_string(i));
  return tags;
}

// A run of merges through one merge object gives, after every step, what a fresh merge of the record
// as it then is gives: nothing it keeps beside the record goes stale, whatever the records bring.
TEST(EntityMerge, ARunOfMergesEqualsFreshMergesStepByStep) {
  struct Case {
    const char* name;
    const char* first;
    std::vector<const char*> seconds;
  };
  const Case cases[] = {
      {"tags as written, then new ones",
       R"({"id": "a", "tags": ["t0"]})",
       {R"({"id": "a", "tags": ["t1"]})", R"({"id": "A", "tags": ["t1", " T2 ", "t0"]})", R"({"tags": []})"}},
      {"first tags not as a merge writes them",
       R"({"id": "a", "tags": ["Wolf", " wolf", 7, null, ""]})",
       {R"({"tags": ["wolf"]})", R"({"tags": ["7", "Bear"]})"}},
      {"tags that are no list, then words",
       R"({"id": "a", "tags": "x"})",
       {R"({"kind": "actor"})", R"({"tags": [""]})", R"({"tags": ["y"]})", R"({"tags": ["y", "z"]})"}},
      {"no tags at all until one comes",
       R"({"id": "a"})",
       {R"({"name": "Wolf"})", R"({"tags": []})", R"({"tags": [" Hostile "]})"}},
      {"a surface keeps its tags until the kind changes",
       R"({"id": "a", "kind": "environment", "tags": ["Wet"]})",
       {R"({"kind": "object", "tags": ["barrel"]})", R"({"kind": "environment", "tags": ["stone"]})"}},
      {"the kind comes later",
       R"({"id": "a", "kind": "", "tags": ["t0"]})",
       {R"({"kind": "environment", "tags": ["t1"]})", R"({"kind": "object", "tags": ["t2"]})",
        R"({"kind": "environment", "tags": ["t3"]})"}},
      {"names and empty members filled once",
       R"({"id": "a", "name": "Unknown", "distance": " ", "pos": {}})",
       {R"({"name": "XMarker", "distance": 4})", R"({"name": "Wolf", "distance": 9, "pos": {"x": 1}})",
        R"({"name": "Bear", "pos": {"x": 2}})"}},
      {"members of their own, arrays among them",
       R"({"id": "a", "tags": ["t0"], "weaponTypes": ["sword"]})",
       {R"({"k1": [1], "weaponTypes": ["bow"], "tags": ["t1"]})", R"({"k2": [], "k1": [9], "equipped": [["axe"]]})"}},
      {"a record that is no object",
       "42",
       {R"({"id": "a", "tags": ["x"]})", "null", R"({"tags": ["y"]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json run = parse(c.first);
    Json fresh = parse(c.first);
    EntityMerge merge(run);
    for (const char* text : c.seconds) {
      SCOPED_TRACE(text);
      const Json second = parse(text);
      const bool named_fresh = merge_entity_into(fresh, &second);
      EXPECT_EQ(merge.add(&second), named_fresh);
      EXPECT_EQ(run.dump(), fresh.dump());
      EXPECT_EQ(merge.identified(), has_identity(&fresh));
      EXPECT_EQ(merge.member("id"), run.is_object() ? js_text::find_member(&run, "id") : nullptr);
    }
    // The record merged with itself.
    EXPECT_TRUE(merge.add(&run));
    EXPECT_TRUE(merge_entity_into(fresh, &fresh));
    EXPECT_EQ(run.dump(), fresh.dump());
  }
}

// Two thousand records of one id, each with a tag of its own, a member of its own and other arrays:
// the tags are every record's in record order, and the other arrays stay the first record's.
TEST(EntityMerge, TwoThousandRecordsOfOneIdKeepEveryTagInOrder) {
  constexpr int kCount = 2000;
  Json merged = {{"id", "a"}, {"tags", {"t0"}}, {"weaponTypes", {"w0"}}};
  EntityMerge merge(merged);
  for (int i = 1; i < kCount; ++i) {
    const Json record = {{"id", "a"},
                         {"tags", {"t" + std::to_string(i), "t" + std::to_string(i - 1)}},
                         {"weaponTypes", {"w" + std::to_string(i)}},
                         {"k" + std::to_string(i), {i}}};
    EXPECT_FALSE(merge.add(&record));
  }
  ASSERT_EQ(merged.size(), 3u + kCount - 1);
  EXPECT_EQ(merged["tags"], tags_from(0, kCount));
  EXPECT_EQ(merged["weaponTypes"], Json::array({"w0"}));
  // Members in the order they came.
  auto member = merged.items().begin();
  for (const char* key : {"id", "tags", "weaponTypes"}) EXPECT_EQ((member++).key(), key);
  for (int i = 1; i < kCount; ++i, ++member) EXPECT_EQ(member.key(), "k" + std::to_string(i));
}

// The same through the world view as the planner builds it from a page's world: the index and the
// memory each hold one record of the id with every tag in record order.
TEST(EntityMerge, TwoThousandActorsOfOneIdThroughTheWorldView) {
  constexpr int kCount = 2000;
  Json nearby = Json::array();
  for (int i = 0; i < kCount; ++i) nearby.push_back({{"id", "a"}, {"tags", {"t" + std::to_string(i)}}});
  WorldView view = build_world_view(Json{{"actors", {{"nearby", nearby}}}}, 100000);
  // Each normalised record's tags are its own and its kind's.
  Json expected = Json::array({"t0", "actor"});
  for (const Json& tag : tags_from(1, kCount - 1)) expected.push_back(tag);
  for (const Json* found : {view.find(u"a"), view.find_remembered(u"A")}) {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("tags"), expected);
    EXPECT_EQ(found->at("raw"), nearby[0]);
  }
}

}  // namespace
}  // namespace pimlet::game
