/*
 * Checks normalize_snapshot, which turns a raw snapshot of any shape into a complete world object
 * with a fixed member order. Golden JSON files hold the expected worlds. world_of normalizes raw
 * text and also checks that the input value is not modified. Further tests cover top-level numbers
 * and unit values, combat targets, suppressions, quest status, held items and marker filtering.
 */
#include "game/world/world_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Golden files are found under PIMLET_TEST_SOURCE_DIR, or under the current directory when it is
// unset.
Json golden(const char* name) {
  const char* root = std::getenv("PIMLET_TEST_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(root != nullptr ? root : ".") / "tests/game/world/golden" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// now defaults to 5000, which the output takes as "at" when the snapshot's own time cannot be
// read.
Json world_of(const std::string& raw, double now = 5000) {
  const Json input = parse(raw);
  const Json before = input;
  Json world = normalize_snapshot(input, now);
  EXPECT_EQ(input, before) << "the raw snapshot was modified";
  return world;
}

TEST(WorldJson, AnyShapeGivesTheCompleteDefaultWorldInOrder) {
  const Json expected = golden("empty_world.json");
  for (const char* raw : {"{}", "42", "null", "[]", "\"world\"",
                          R"({"player": 3, "companion": [], "scene": "x", "actors": {"nearby": {}}, "quest": 1})"}) {
    const Json world = world_of(raw);
    EXPECT_EQ(world, expected) << raw;
    // Comparing the dumped text as well as the values checks that members come out in the same
    // order as the golden file.
    EXPECT_EQ(world.dump(), expected.dump()) << raw << ": member order";
  }
}

TEST(WorldJson, RichSnapshotWhole) {
  const Json world = world_of(golden("rich_snapshot.json").dump(), 1000);
  EXPECT_EQ(world.dump(), golden("rich_world.json").dump());
  // The blocks that hold the listed records never grew: growing copies every member, records and all.
  EXPECT_EQ(world.get_ref<const Json::object_t&>().capacity(), world.size());
  // The same check applies to the focus block, whose member vector must also have been sized once.
  EXPECT_EQ(world["focus"].get_ref<const Json::object_t&>().capacity(), world["focus"].size());
}

TEST(WorldJson, TopLevelNumbersAndUnitValues) {
  struct Case {
    const char* raw;
    const char* path;
    Json expected;
  };
  // An unreadable "at" takes now, while null gives 0, and a blank gameId becomes "unknown". A
  // plain health value is clamped to [0, 1], and a percent object is read instead, falling back to
  // 1 when null. The string "false" makes isFollowing true while the string "true" leaves
  // isWaiting false. A null companionBody flag overrides the companion's true.
  const Case cases[] = {
      {R"({"at": "soon"})", "/at", 5000},
      {R"({"at": null})", "/at", 0},
      {R"({"at": "1234.5"})", "/at", 1234.5},
      {R"({"seq": "12"})", "/seq", 12},
      {R"({"seq": "twelve"})", "/seq", 0},
      {R"({"gameId": "  "})", "/gameId", "unknown"},
      {R"({"player": {"health": 85}})", "/player/health", 1},
      {R"({"player": {"health": {"percent": 0.4}}})", "/player/health", 0.4},
      {R"({"player": {"health": {"percent": null, "x": 1}}})", "/player/health", 1},
      {R"({"player": {"health": -3}})", "/player/health", 0},
      {R"({"scene": {"danger": "0.25"}})", "/scene/danger", 0.25},
      {R"({"companion": {"isFollowing": "false"}})", "/companion/isFollowing", true},
      {R"({"companion": {"isFollowing": false}})", "/companion/isFollowing", false},
      {R"({"companion": {"isWaiting": "true"}})", "/companion/isWaiting", false},
      {R"({"companion": {"level": "0"}})", "/companion/level", nullptr},
      // Only finite levels: an infinite one once reached the planner.
      {R"({"player": {"level": "Infinity"}, "companion": {"level": "1e999"}})", "/player/level", nullptr},
      {R"({"player": {"level": "Infinity"}, "companion": {"level": "1e999"}})", "/companion/level", nullptr},
      {R"({"player": {"level": 1e308}, "companion": {"level": "-Infinity"}})", "/companion/level", nullptr},
      {R"({"player": {"level": " 12 "}})", "/player/level", 12},
      {R"({"companion": {"level": 7.5}})", "/companion/level", 7.5},
      {R"({"companion": {"isLowHealth": true}, "companionBody": {"isLowHealth": null}})", "/companion/isLowHealth",
       false},
      {R"({"companion": {"isLowHealth": true}})", "/companion/isLowHealth", true},
  };
  for (const Case& c : cases) {
    const Json world = world_of(c.raw);
    const Json::json_pointer pointer(c.path);
    // A null expectation means the member must be absent, not present as null.
    if (c.expected.is_null()) {
      EXPECT_FALSE(world.contains(pointer)) << c.raw;
    } else {
      EXPECT_EQ(world.value(pointer, Json()), c.expected) << c.raw;
    }
  }
}

TEST(WorldJson, CombatTargetAndThePlayer) {
  // A combat target with id "Player" marks targetIsPlayer and hostility, clears currentTarget and
  // keeps the id.
  const Json hostile = world_of(R"({"companion": {"isInCombat": true, "combatTarget": {"id": "Player"},
      "currentTarget": {"id": "wolf-1", "name": "Wolf"}}})");
  EXPECT_EQ(hostile["companion"]["targetIsPlayer"], true);
  EXPECT_EQ(hostile["companion"]["isHostileToPlayer"], true);
  EXPECT_TRUE(hostile["companion"]["currentTarget"].is_null());
  EXPECT_EQ(hostile["companion"]["combatTargetEntityId"], "Player");

  // The refId form also marks the player as target, but without hostility, and
  // combatTargetEntityId stays empty.
  const Json by_reference = world_of(R"({"companion": {"combatTarget": {"refId": "0x14"}}})");
  EXPECT_EQ(by_reference["companion"]["targetIsPlayer"], true);
  EXPECT_EQ(by_reference["companion"]["isHostileToPlayer"], false);
  EXPECT_EQ(by_reference["companion"]["combatTargetEntityId"], "") << "not an actor and not hostile";

  // The combat target id is matched against nearby actors regardless of case, and the actor's name
  // fills currentTarget. The id itself is kept lowercased, and companionBody's distance replaces
  // the companion's own.
  const Json retreating = world_of(R"({"companion": {"isLowHealth": true, "distanceToTarget": 99,
      "combatTarget": {"id": "bandit-2"}},
    "companionBody": {"distanceToCombatTarget": 7.5},
    "actors": {"nearby": [{"id": "BANDIT-2", "name": "Bandit", "isHostile": true}]}})");
  const Json& companion = retreating["companion"];
  EXPECT_EQ(companion["currentTarget"]["name"], "Bandit");
  EXPECT_EQ(companion["currentTarget"]["kind"], "entity");
  EXPECT_EQ(companion["combatTarget"]["kind"], "actor");
  EXPECT_EQ(companion["combatTargetEntityId"], "bandit-2");
  EXPECT_EQ(companion["distanceToTarget"], 7.5);
}

TEST(WorldJson, SuppressionsAndContextTags) {
  // Suppressions are trimmed and stringified, and blanks and repeats are dropped; an open modal
  // menu also sets player.isInMenu.
  const Json world = world_of(R"({"suppressions": [" menu", "", "menu", 7], "ui": {"modalMenuOpen": true}})");
  EXPECT_EQ(world["suppressions"], parse(R"(["menu", "7"])"));
  EXPECT_EQ(world["player"]["isInMenu"], true);

  const Json sneaking = world_of(R"({"companion": {"isSneaking": 1}, "player": {"isInDialogue": true}})");
  // Context suppressions come from the player's dialogue flag and the companion's sneaking flag,
  // which 1 turns on.
  EXPECT_EQ(sneaking["suppressions"], parse(R"(["player_dialogue", "sneak_context"])"));
}

TEST(WorldJson, QuestStatus) {
  struct Case {
    const char* quest;
    const char* status;
  };
  // Status checks completed, then failed, then active; only a real true counts for the flags. An
  // active value must be a non-empty object or array, so true and {} give "none". An explicit
  // status string is trimmed and lowercased.
  const Case cases[] = {
      {R"({"active": true})", "none"},
      {R"({"active": {"name": "x"}})", "active"},
      {R"({"active": [1]})", "active"},
      {R"({"completed": "true", "active": {}})", "none"},
      {R"({"completed": true, "failed": true})", "completed"},
      {R"({"failed": true})", "failed"},
      {R"({"selected": "Q1", "status": " Paused "})", "paused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world_of(std::string(R"({"quest": )") + c.quest + "}")["quest"]["status"], c.status) << c.quest;
  }
}

TEST(WorldJson, HandsDecideTheHeldItem) {
  const std::string held = R"("focus": {"heldItem": {"id": "torch-1", "name": "Torch"}})";
  struct Case {
    std::string raw;
    const char* held_name;  // "" for null
  };
  // The focus item stands until hands are reported. One grabbed item replaces it, while two
  // grabbing hands, or a hand with nothing, leave heldItem null.
  const Case cases[] = {
      {"{" + held + "}", "Torch"},
      {"{" + held + R"(, "player": {"hands": {"left": {"grabbedItem": {"id": "apple-1", "name": "Apple"}}}}})",
       "Apple"},
      {"{" + held + R"(, "player": {"hands": {"left": {"grabbedItem": {"id": "a", "name": "Apple"}},
          "right": {"grabbedItem": {"id": "b", "name": "Bread"}}}}})",
       ""},
      {"{" + held + R"(, "player": {"hands": {"left": {}}}})", ""},
  };
  for (const Case& c : cases) {
    const Json item = world_of(c.raw)["focus"]["heldItem"];
    EXPECT_EQ(item.is_null() ? std::string() : item["name"].get<std::string>(), c.held_name) << c.raw;
  }
}

TEST(WorldJson, MarkersAreLeftOutOfNearbyObjectsButNotGuards) {
  // Marker objects such as XMarkerHeading are dropped from nearby objects. The same record in
  // nearbyGuards is kept and lands under crime with kind "actor".
  const Json world = world_of(R"({"objects": {"nearby": [{"id": "m1", "name": "XMarkerHeading"},
      {"id": "c1", "name": "Chest"}]}, "nearbyGuards": [{"id": "m1", "name": "XMarkerHeading"}]})");
  ASSERT_EQ(world["objects"]["nearby"].size(), 1u);
  EXPECT_EQ(world["objects"]["nearby"][0]["name"], "Chest");
  ASSERT_EQ(world["crime"]["nearbyGuards"].size(), 1u);
  EXPECT_EQ(world["crime"]["nearbyGuards"][0]["kind"], "actor");
}

}  // namespace
}  // namespace pimlet::game
