/*
 * Tests GameWorld, which accepts a scene update only when it is a JSON object of the configured
 * game with boolean full set and an integer seq that is newer than the last one and still a safe
 * integer. An accepted update that names a new area clears stored facts and events. The tests also
 * cover how event lines are trimmed and how many are kept for each game, which values count as
 * facts, how live targets merge into one record per id, where the companion inventory is read
 * from, and how distances become words. Clock supplies injectable time, and message builds the
 * smallest update that is accepted.
 */
#include "game/scenes/world/game_world.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf16;

// Holds a settable time in milliseconds for the world's clock. The lambda captures this, so the
// Clock must outlive any GameWorld built from it.
struct Clock {
  double ms = 0;
  std::function<double()> function() {
    return [this] { return ms; };
  }
};

// Builds a minimal update that passes every acceptance check: the pimlet_web game id, full as
// boolean true, the given seq, and a scene whose cellId defaults to "crypt".
Json message(Json seq, std::string cell = "crypt") {
  return {{"gameId", "pimlet_web"}, {"full", true}, {"seq", std::move(seq)}, {"scene", {{"cellId", cell}}}};
}

// Each refused case must leave seq, area and facts exactly as they were, so a rejected update has
// no side effects, even one that names a new area.
TEST(GameWorld, UpdatesAreAcceptedOnlyWhenFullOfThisGameAndNewer) {
  Clock clock;
  GameWorld world({"pimlet_web", clock.function()});
  ASSERT_TRUE(world.update(message(5)));
  // A fact is stored before the refusals so that the later facts check proves no refused update
  // cleared it.
  const Json ball = "ball";
  world.note_fact("thrown", &ball);

  Json no_full = message(7);
  no_full.erase("full");
  Json full_as_text = message(7);
  full_as_text["full"] = "true";
  Json other_game = message(7);
  other_game["gameId"] = "office";
  struct Case {
    const char* name;
    Json message;
  } refused[] = {
      {"same seq", message(5)},
      {"fraction", message(6.5)},
      {"seq as text", message("6")},
      {"beyond the safe integers", message(9007199254740992.0)},
      {"unsigned beyond the safe integers", message(std::uint64_t{1} << 60)},
      {"no seq", Json{{"gameId", "pimlet_web"}, {"full", true}}},
      {"no full", no_full},
      {"full as text", full_as_text},
      {"other game", other_game},
      {"not an object", Json::array({message(8)})},
      {"a new area but refused", message(4, "overworld")},
  };
  // Each message is moved into update once; the array is not reused after the loop.
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(world.update(std::move(c.message)));
    EXPECT_EQ(world.last_seq(), 5);
    EXPECT_EQ(world.area(), u"crypt");
    EXPECT_TRUE(world.facts().contains("thrown"));
  }
  // Seq 6 is the next integer after 5 and is accepted. 9007199254740991 is 2^53 - 1, the largest
  // accepted value, while 2^53 was refused above.
  EXPECT_TRUE(world.update(message(6)));
  EXPECT_EQ(world.last_seq(), 6);
  EXPECT_TRUE(world.update(message(9007199254740991.0)));
  EXPECT_EQ(world.last_seq(), 9007199254740991);
}

TEST(GameWorld, AreaChangesForgetFactsAndEvents) {
  // Starting the clock at 1234 makes the stored fact record "at":1234.
  Clock clock{1234};
  GameWorld world({"pimlet_web", clock.function()});
  ASSERT_TRUE(world.update(message(1, "crypt")));
  const Json ball = "ball";
  world.note_fact("thrown", &ball);
  world.note_event(u"the gate opened");
  EXPECT_EQ(world.facts(), Json::parse(R"({"thrown":{"id":"ball","at":1234}})"));

  // A newer update for the same area keeps the one event and the one fact.
  ASSERT_TRUE(world.update(message(2, "crypt")));
  EXPECT_EQ(world.events().size(), 1u);
  EXPECT_EQ(world.facts().size(), 1u);
  // Moving to "overworld" empties both the events and the facts.
  ASSERT_TRUE(world.update(message(3, "overworld")));
  EXPECT_TRUE(world.events().empty());
  EXPECT_EQ(world.facts(), Json::object());

  // An empty cell falls back to the location; areas are cut to 120 units.
  Json by_location = message(4, "");
  // The cellId is empty, so the 130-character location is used as the area and cut to 120 units.
  by_location["scene"]["location"] = std::string(130, 'x');
  ASSERT_TRUE(world.update(std::move(by_location)));
  EXPECT_EQ(world.area(), std::u16string(120, u'x'));
  // With no scene at all, the area becomes empty rather than keeping "overworld".
  Json nothing = message(5);
  nothing.erase("scene");
  ASSERT_TRUE(world.update(std::move(nothing)));
  EXPECT_EQ(world.area(), u"");
}

TEST(GameWorld, EventLinesAndFacts) {
  struct Case {
    const char* game;
    std::size_t kept;
  } cases[] = {{"pimlet_web", 3}, {"office", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    // With a null clock, facts record "at":0, as the later check shows.
    GameWorld world({c.game, nullptr});
    for (int i = 0; i <= static_cast<int>(c.kept); ++i) world.note_event(to_utf16("line " + std::to_string(i)));
    ASSERT_EQ(world.events().size(), c.kept);
    EXPECT_EQ(world.events().front(), u"line 1");
  }

  GameWorld world({"pimlet_web", nullptr});
  // The line is 5 + 495 = 500 units. The angle brackets, CR and LF each become a space, and the
  // line is cut to 450 units: 5 + 445.
  std::u16string long_line = u"<b>\r\n" + std::u16string(495, u'a');
  world.note_event(long_line);
  EXPECT_EQ(world.events().back(), u" b   " + std::u16string(445, u'a'));
  // A JSON object is turned into the text "[object Object]" rather than its JSON dump.
  world.note_event_json(Json::parse(R"({"a":1})"));
  EXPECT_EQ(world.events().back(), u"[object Object]");
  // The cut never leaves half of a surrogate pair.
  world.note_event(std::u16string(449, u'a') + u"\U0001F436");
  EXPECT_EQ(world.events().back(), std::u16string(449, u'a'));

  // An empty string, 0, false, null and NaN each record no fact, and neither does a null pointer
  // below.
  for (const Json& falsy : {Json(""), Json(0), Json(false), Json(nullptr), Json(std::nan(""))}) {
    world.note_fact("dropped", &falsy);
  }
  world.note_fact("dropped", nullptr);
  EXPECT_EQ(world.facts(), Json::object());
  const Json id = "bone";
  world.note_fact("dropped", &id);
  EXPECT_EQ(world.facts(), Json::parse(R"({"dropped":{"id":"bone","at":0}})"));
}

TEST(GameWorld, LiveTargetsMergeOneRecordPerId) {
  GameWorld world({"pimlet_web", nullptr});
  Json tags = Json::array();
  for (int i = 0; i < 20; ++i) tags.push_back("t" + std::to_string(i));
  const std::string long_id(161, 'k');
  Json state = message(1);
  state["focus"] = {{"lookTarget", {{"id", "lamp"}, {"name", "Lamp"}}}, {"forwardTargets", "not a list"}};
  state["player"] = {{"hands", {{"left", {{"grabbedItem", {{"id", "sword"}}}}}, {"right", 5}}}};
  state["companion"] = {{"inventory", {{"items", {{{"id", "ball"}, {"name", "Ball"}, {"tags", {"toy"}}, {"weight", 1}}}}}}};
  state["actors"] = {{"nearby", {{{"id", 7}}, {{"id", long_id}}, {{"id", "wolf"}, {"tags", tags}}}}};
  state["objects"] = {{"nearby", {{{"id", "ball"}, {"name", "Red Ball"}, {"distance", 40}, {"tags", nullptr}}}}};
  ASSERT_TRUE(world.update(state));

  const std::vector<Json> targets = world.live_targets();
  // Only four targets remain. The numeric id 7 and the 161-character id are dropped, the
  // non-object right hand adds nothing, and the non-list forwardTargets is ignored.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], Json::parse(R"({"id":"lamp","name":"Lamp","tags":[]})"));
  EXPECT_EQ(targets[1], Json::parse(R"({"id":"sword","tags":[]})"));
  // The later list wins, members only the earlier list had remain, and falsy tags keep the earlier ones.
  EXPECT_EQ(targets[2], Json::parse(R"({"id":"ball","name":"Red Ball","tags":["toy"],"weight":1,"distance":40})"));
  // Wolf's 20 tags are cut to the first 12, so the last tag is t11.
  EXPECT_EQ(targets[3]["tags"].size(), 12u);
  EXPECT_EQ(targets[3]["tags"].back(), "t11");

  EXPECT_EQ(world.present_ids(), (std::unordered_set<std::string>{"lamp", "sword", "ball", "wolf"}));
  EXPECT_EQ(world.entity_records().size(), 2 + 4 + 1 + 3 + 1u);  // look, surface, two hands, lists
  EXPECT_EQ(valid_entity_id(&state["actors"]["nearby"][1]), nullptr);
  // 160 units is the limit, counted in UTF-16: a four-byte character counts two.
  const Json at_limit = {{"id", std::string(158, 'k') + "\xF0\x9F\x90\xB6"}};
  const Json over_limit = {{"id", std::string(159, 'k') + "\xF0\x9F\x90\xB6"}};
  EXPECT_NE(valid_entity_id(&at_limit), nullptr);
  EXPECT_EQ(valid_entity_id(&over_limit), nullptr);
}

// A truthy top-level companionInventory wins. An empty string falls back to companion.inventory,
// and if neither exists the result is null.
TEST(GameWorld, CompanionInventoryPrefersTheTopLevelList) {
  const Json both = Json::parse(R"({"companionInventory":{"items":[1]},"companion":{"inventory":{"items":[2]}}})");
  const Json falsy_top = Json::parse(R"({"companionInventory":"","companion":{"inventory":{"items":[2]}}})");
  EXPECT_EQ(*companion_inventory(both), Json::parse(R"({"items":[1]})"));
  EXPECT_EQ(*companion_inventory(falsy_top), Json::parse(R"({"items":[2]})"));
  EXPECT_EQ(companion_inventory(Json::object()), nullptr);
}

// pimlet_web reports distances in coarse metre steps and says "far" beyond 30 m or for NaN. office
// rounds to the whole metre, with 2.5 giving 3, and has no far cutoff.
TEST(GameWorld, DistanceWords) {
  struct Case {
    const char* game;
    double metres;
    const char16_t* text;
  } cases[] = {
      {"pimlet_web", 10.4, u"10m"}, {"pimlet_web", 10.6, u"15m"}, {"pimlet_web", 29, u"30m"},
      {"pimlet_web", 31, u"far"},   {"pimlet_web", std::nan(""), u"far"}, {"pimlet_web", -0.2, u"0m"}, {"pimlet_web", 10.5, u"15m"},
      {"pimlet_web", 15.2, u"20m"}, {"pimlet_web", 30, u"30m"},
      {"office", 31, u"31m"},       {"office", 2.5, u"3m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metres);
    // Each case builds a fresh world without a clock, since only the game id affects the wording.
    EXPECT_EQ(GameWorld({c.game, nullptr}).distance_text(c.metres), c.text);
  }
}

}  // namespace
}  // namespace pimlet::game
