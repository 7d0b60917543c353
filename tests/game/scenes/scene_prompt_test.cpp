/*
 * Tests GameWorld::scene_prompt and the number and strength helpers it uses. Most cases feed one
 * full state into a GameWorld with a fixed clock through update(), then read the Snapshot. The
 * checks cover entry order, o-labels, listed flags, entity lines, and the WORLD, RECENT, puzzle
 * and recall text. Results differ by gameId, so several cases run the same members as "pimlet_web"
 * and as "office". The helper tables check JavaScript-style number conversion and text: Number()
 * and toFixed(1).
 */
#include "game/scenes/world/scene_prompt.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "memory/backstory.h"
#include "tests/memory/store_fixture.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf16;
using js_text::to_utf8;

// With no memories, scene_prompt adds no RECALLED block.
CachedMemoryStore empty_store() { return CachedMemoryStore(test::store_options({})); }

// Builds a full state with the given seq. Members are copied over the base keys, so a member named
// gameId or seq replaces the default.
Json state_of(Json members, std::int64_t seq = 1) {
  Json state = {{"gameId", "pimlet_web"}, {"full", true}, {"seq", seq}};
  for (auto& [key, value] : members.items()) state[key] = value;
  return state;
}

// Returns the prompt for one game's rules with an empty store and an empty utterance. gameId is
// set after merging so the game argument always wins.
std::shared_ptr<Snapshot> scene(const std::string& game, Json members, double now = 0) {
  GameWorld world({game, [now] { return now; }});
  Json state = state_of(std::move(members));
  state["gameId"] = game;
  EXPECT_TRUE(world.update(std::move(state)));
  CachedMemoryStore store = empty_store();
  return world.scene_prompt(store, u"");
}

// entries[i].id holds the label ("o0", "o1", …), while the object's own id is in
// entries[i].entity.
std::vector<std::string> listed_labels(const Snapshot& snapshot) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    if (snapshot.listed[i]) labels.push_back(snapshot.entries[i].id);
  }
  return labels;
}

// Distances step by 10 from first_distance; for example, items(14, "item", 100) gives 100 through
// 230. Each name equals its id.
Json items(int count, const std::string& prefix, int first_distance, Json tags = Json::array()) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", prefix + std::to_string(i)},
                    {"name", prefix + std::to_string(i)},
                    {"kind", "item"},
                    {"tags", tags},
                    {"distance", first_distance + 10 * i}});
  }
  return list;
}

TEST(ScenePrompt, OrderLabelsAndListing) {
  // A look target and fourteen farther items: o0 is the look target, the items follow by distance.
  Json farther = items(14, "item", 100);
  // Reversed so input order runs opposite to distance order, which shows the entries are sorted.
  std::reverse(farther.begin(), farther.end());
  const Json look = {{"id", "lamp"}, {"name", "Lamp"}, {"kind", "item"}, {"distance", 900}};
  const Json members = {{"focus", {{"lookTarget", look}}}, {"objects", {{"nearby", farther}}}};
  const auto web = scene("pimlet_web", members);
  ASSERT_EQ(web->entries.size(), 15u);
  EXPECT_EQ(web->entries[0].entity["id"], "lamp");
  EXPECT_EQ(web->entries[1].entity["id"], "item0");
  EXPECT_EQ(web->entries[14].entity["id"], "item13");
  EXPECT_EQ(*web->look_target, "o0");
  // item3 is the fifth entry, o4, because the look target takes o0.
  EXPECT_EQ(*web->label_of("item3"), "o4");
  EXPECT_EQ(web->label_of("nobody"), nullptr);
  // The web game lists only the first ten entries, o0 through o9.
  EXPECT_EQ(listed_labels(*web), (std::vector<std::string>{"o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9"}));
  EXPECT_EQ(web->lines.size(), 15u);
  EXPECT_EQ(web->lines[14], u"o14=item13;item;3m");
  EXPECT_EQ(listed_labels(*scene("office", members)).size(), 15u);

  // Twelve plates are all listed, past the limit of ten.
  EXPECT_EQ(listed_labels(*scene("pimlet_web", {{"objects", {{"nearby", items(12, "plate", 10, {"plate"})}}}})).size(),
            12u);

  // A hostile living actor past the limit is listed in the web game only (past 16 entries elsewhere).
  for (const char* game : {"pimlet_web", "office"}) {
    SCOPED_TRACE(game);
    const bool web = std::string(game) == "pimlet_web";
    // In the web game the wolf lands at index 14, past ten; elsewhere it needs 16 entries ahead of
    // it.
    const int before = web ? 14 : 16;
    Json crowd = items(before, "junk", 10);
    crowd.push_back({{"id", "wolf"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"distance", 9999}});
    const auto snapshot = scene(game, {{"objects", {{"nearby", crowd}}}});
    ASSERT_EQ(snapshot->entries[before].entity["id"], "wolf");
    EXPECT_EQ(snapshot->listed[before], web);
  }

  // Another chamber's plate gets a label and a line but is not listed in the web game unless looked at.
  const Json elsewhere = {{"id", "p9"}, {"name", "Far Plate"}, {"tags", {"plate", "other_chamber"}}};
  const auto far_plate = scene("pimlet_web", {{"objects", {{"nearby", {elsewhere}}}}});
  EXPECT_EQ(far_plate->lines[0], u"o0=Far Plate;;plate,other_chamber");
  EXPECT_FALSE(far_plate->listed[0]);
  EXPECT_TRUE(scene("pimlet_web", {{"focus", {{"lookTarget", elsewhere}}}})->listed[0]);
  EXPECT_TRUE(scene("office", {{"objects", {{"nearby", {elsewhere}}}}})->listed[0]);
}

// The expected order puts the actor h first and g, which has no kind, last. The string "20" is
// read as a number, so f sorts before b at 50.
TEST(ScenePrompt, NaNDistancesSortLastInTheirCategoryInInputOrder) {
  const Json nearby = Json::parse(R"([
    {"id":"a","kind":"item","distance":"far"},
    {"id":"b","kind":"item","distance":50},
    {"id":"c","kind":"item","distance":{}},
    {"id":"d","kind":"item"},
    {"id":"e","kind":"item","distance":null},
    {"id":"f","kind":"item","distance":"20"},
    {"id":"g","distance":1},
    {"id":"h","kind":"actor","distance":5}
  ])");
  const auto snapshot = scene("pimlet_web", {{"objects", {{"nearby", nearby}}}});
  std::string order;
  for (const Snapshot::Entry& entry : snapshot->entries) order += entry.entity["id"].get<std::string>();
  EXPECT_EQ(order, "hfbdeacg");
}

TEST(ScenePrompt, EntityLines) {
  const Json player = {{"level", 10}};
  struct Case {
    const char* game;
    Json target;
    const char16_t* line;
  } cases[] = {
      {"pimlet_web", {{"id", "p"}, {"name", "Moon Plate"}, {"kind", "object"}, {"tags", {"plate", "plate", "object"}}},
       u"o0=Moon Plate;plate"},
      {"office", {{"id", "p"}, {"name", "Moon Plate"}, {"kind", "object"}, {"tags", {"plate", "plate", "object"}}},
       u"o0=Moon Plate;object;plate,plate"},
      {"pimlet_web", {{"id", "c"}, {"name", "Chest"}, {"kind", "container"}, {"tags", {"container", "wooden"}}},
       u"o0=Chest;container;wooden"},
      {"pimlet_web", {{"id", "x"}, {"name", "A<b>\nc"}, {"kind", std::string(30, 'k')}, {"distance", 700}},
       u"o0=A b  c;kkkkkkkkkkkkkkkkkkkkkkkk;10m"},
      {"pimlet_web", {{"id", "x"}, {"distance", "700"}}, u"o0=;"},
      {"pimlet_web",
       {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"level", 30}, {"health", 0.3}},
       u"o0=Wolf;actor;strength=overwhelmingly stronger;badly wounded, still dangerous"},
      {"pimlet_web", {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"relation", "hostile"}, {"level", 5}},
       u"o0=Wolf;actor;strength=far beneath us"},
      {"pimlet_web",
       {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"combatStrength", "well_beyond"}},
       u"o0=Wolf;actor;strength=well beyond us"},
      {"pimlet_web",
       {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"isAlive", false}, {"level", 5}},
       u"o0=Wolf;actor"},
      {"pimlet_web", {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"health", 0}, {"level", 5}},
       u"o0=Wolf;actor"},
      {"pimlet_web", {{"id", "w"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}}, u"o0=Wolf;actor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.dump());
    const auto snapshot = scene(c.game, {{"player", player}, {"objects", {{"nearby", {c.target}}}}});
    EXPECT_EQ(to_utf8(snapshot->lines.at(0)), to_utf8(c.line));
  }
}

// Worked pairs: at player level 10, 8 is a little weaker, 9 and 11 are even, and 19 is stronger. A
// player level of 0 reads as an even match.
TEST(ScenePrompt, StrengthWordsAndNumberTexts) {
  struct Strength {
    double player;
    double entity;
    const char16_t* words;
  } strengths[] = {
      {30, 10, u"far beneath us"},        {10, 8, u"a little weaker than us"}, {10, 9, u"an even match"},
      {10, 11, u"an even match"},         {10, 19, u"stronger than us"},       {20, 38, u"well beyond us"},
      {10, 30, u"overwhelmingly stronger"}, {15, 10, u"weaker than us"},      {0, 10, u"an even match"},
  };
  for (const Strength& s : strengths) {
    SCOPED_TRACE(s.entity);
    EXPECT_EQ(strength_words(s.player, s.entity).words, s.words);
  }
  // Levels given as strings are read after trimming, but "8px", a missing player level, and
  // infinite levels on either side give no strength.
  const Json player = Json::parse(R"({"player":{"level":" 10 "}})");
  EXPECT_EQ(combat_strength(Json::parse(R"({"level":"8"})"), player)->key, "slightly_weaker");
  EXPECT_FALSE(combat_strength(Json::parse(R"({"level":"8px"})"), player).has_value());
  EXPECT_FALSE(combat_strength(Json::parse(R"({"level":8})"), Json::object()).has_value());
  // Infinite levels are no levels, on either side.
  EXPECT_FALSE(combat_strength(Json::parse(R"({"level":"Infinity"})"), player).has_value());
  EXPECT_FALSE(
      combat_strength(Json::parse(R"({"level":8})"), Json::parse(R"({"player":{"level":"1e999"}})")).has_value());

  // These follow toFixed(1): 0.35 is stored just under 0.35, so it gives "0.3"; -0.04 keeps its
  // sign as "-0.0"; and 1e21 switches to exponent form.
  struct Fixed {
    double value;
    const char16_t* text;
  } fixed[] = {
      {0.75, u"0.8"}, {0.35, u"0.3"}, {1, u"1.0"},       {0, u"0.0"},     {9.96, u"10.0"},    {99.95, u"100.0"},
      {-0.04, u"-0.0"}, {-2.25, u"-2.3"}, {1e21, u"1e+21"}, {std::nan(""), u"NaN"}, {-INFINITY, u"-Infinity"},
  };
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.value);
    EXPECT_EQ(fixed1_text(f.value), f.text);
  }
  EXPECT_EQ(number_text(-0.0), u"0");

  // These follow JavaScript's Number(): booleans and null become numbers, blank strings become 0,
  // and an array converts through its single element or fails.
  struct Number {
    Json value;
    double number;  // NaN: not a number
  } numbers[] = {
      {Json(3.5), 3.5}, {Json(true), 1},  {Json(nullptr), 0},  {Json(" \t12.5\n"), 12.5}, {Json("  "), 0},
      {Json("12px"), NAN}, {Json::array(), 0}, {Json::array({"7"}), 7}, {Json::array({1, 2}), NAN},
      {Json::object(), NAN},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.value.dump());
    const double got = json_c_number(&n.value);
    if (std::isnan(n.number)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, n.number);
    }
  }
  // A missing value reads as NaN, unlike JSON null, which reads as 0.
  EXPECT_TRUE(std::isnan(json_c_number(nullptr)));
}

// Labels follow first mention: look o0, ground o1, the forward bone o2, then the held torch o3.
// The forward id 7 is not a string and is skipped. The Sword has no id, so it is named but gets no
// label. Markup in "Key<1>" becomes spaces. The total "3" is read as a number, and the
// counterweight puzzle goes under Elsewhere because the companion is in the warden chamber.
TEST(ScenePrompt, WorldBlock) {
  const Json members = Json::parse(R"({
    "scene":{"cellId":"crypt","location":"Old Crypt","danger":0.35},
    "player":{"health":0.75,"isInCombat":1,"hands":{"left":{"grabbedItem":{"id":"torch","name":"Torch"}},
              "right":{"equippedItem":{"name":"Sword"},"grabbedItem":0}}},
    "companion":{"bodyMode":"walking","isFollowing":true,"inventory":{"items":[{"id":"bone","name":"Bone"},{"name":"Key<1>"}]}},
    "focus":{"lookTarget":{"id":"door","name":"Door","kind":"object","tags":["exit"]},
             "lookSurface":{"id":"floor","name":"Floor"},
             "forwardTargets":[{"id":"door"},{"id":7},{"id":"bone"}]},
    "puzzles":{"companionChamber":"warden","warden":{"progress":2,"total":"3","gate":"closed"},
               "counterweight":{"gate":"open"}}
  })");
  GameWorld world({"pimlet_web", [] { return 5000.0; }});
  ASSERT_TRUE(world.update(state_of(members, 42)));
  world.note_event(u"The gate rumbled.");
  world.note_event(u"A bat flew by.");
  const Json thrown = "bone";
  world.note_fact("thrown", &thrown);
  CachedMemoryStore store(test::store_options({test::memory(u"world:game:trip", u"We saw the crypt", 5, u"episode",
                                                            u"world")}));
  const auto snapshot = world.scene_prompt(store, u"hello");

  EXPECT_EQ(to_utf8(snapshot->scene_text),
            "WORLD\n"
            "location=Old Crypt;danger=0.3\n"
            "player health=0.8;combat=true;hands=Torch,Sword\n"
            "Pimlet=walking;following=true;carrying=o2,Key 1 \n"
            "look=o0;ground=o1;forward=o0,o2\n"
            "o0=Door;exit\n"
            "o1=Floor;\n"
            "o2=Bone;\n"
            "o3=Torch;\n"
            "RECENT\n"
            "The gate rumbled.\n"
            "A bat flew by.\n"
            "CURRENT PUZZLES (authoritative; overrides older event text)\n"
            "Pimlet chamber=warden;other_chamber targets are elsewhere, not plates in this chamber.\n"
            "Warden plates=2/3;gate=closed\n"
            "Elsewhere: Counterweight gate=open;Pimlet on plate=unknown\n"
            "RECALLED\n"
            "- Observed: \"We saw the crypt\"\n");
  EXPECT_EQ(snapshot->seq, 42);
  EXPECT_EQ(snapshot->at, 5000);
  EXPECT_EQ(snapshot->thrown_read_at, 5000);
  // The thrown fact carries the world clock at the moment note_fact was called.
  EXPECT_EQ(snapshot->thrown, Json::parse(R"({"id":"bone","at":5000})"));
  EXPECT_EQ(snapshot->facts, world.facts());
  EXPECT_EQ(snapshot->area, u"crypt");
  EXPECT_TRUE(snapshot->web_game);
  EXPECT_EQ(snapshot->world.get(), world.snapshot().get());
  EXPECT_TRUE(snapshot->recall_text.empty());
  EXPECT_EQ(snapshot_entity(*snapshot, "o3")->at("id"), "torch");
  EXPECT_EQ(snapshot_entity(*snapshot, "player"), nullptr);

  // Nothing known: the defaults of every field, and no block past the entity lines.
  GameWorld bare({"pimlet_web", nullptr});
  CachedMemoryStore none = empty_store();
  const auto empty = bare.scene_prompt(none, u"");
  EXPECT_EQ(to_utf8(empty->scene_text),
            "WORLD\nlocation=;danger=0.0\nplayer health=1.0;combat=false;hands=empty\n"
            "Pimlet=;following=false;carrying=none\nlook=-;ground=-;forward=-\n\n");
  EXPECT_EQ(empty->seq, -1);
  EXPECT_EQ(*empty->world, Json::object());
  EXPECT_FALSE(empty->thrown.has_value());
}

// Members of the wrong type are skipped one by one. Object entries without a string id produce no
// entry, so the scene shows the same text as an empty world.
TEST(ScenePrompt, MembersOfTheWrongTypeReadAsAbsent) {
  const Json hostile = Json::parse(R"({
    "scene":[1],"player":{"hands":5,"health":null,"isInCombat":""},"companion":"dog",
    "companionInventory":{"items":{"a":{"id":"x"}}},"focus":[{"lookTarget":{"id":"t"}}],
    "actors":{"nearby":"wolf"},"objects":{"nearby":[null,5,"x",{"id":null},{"id":["a"]},{"name":"nameless"}]},
    "puzzles":true
  })");
  const auto snapshot = scene("pimlet_web", hostile);
  EXPECT_TRUE(snapshot->entries.empty());
  EXPECT_EQ(to_utf8(snapshot->scene_text),
            "WORLD\nlocation=;danger=0.0\nplayer health=1.0;combat=false;hands=empty\n"
            "Pimlet=;following=false;carrying=none\nlook=-;ground=-;forward=-\n\n");
  // With nothing selected or thrown, the pointing prompt still carries all three headers with
  // their empty texts.
  EXPECT_EQ(GameWorld::pointing_prompt(*snapshot, u"what is that plate I threw", false),
            u"CURRENT POINTING (overrides earlier conversation): no target selected. Answer about this target, not the "
            u"previous one.\nLAST THROWN ITEM AT THIS UTTERANCE: no recent throw recorded.\n"
            u"OBSERVED PLATES (use this evidence, not earlier guesses): .\n");
}

// The puzzle block appears only when scene.cellId is "crypt"; a location of "crypt" does not
// count. companionOnPlate prints as yes or no, or unknown when absent, and a missing gate prints
// empty.
TEST(ScenePrompt, PuzzleBlock) {
  struct Case {
    const char* name;
    Json scene;
    Json puzzles;
    const char* block;
  } cases[] = {
      {"counterweight chamber", {{"cellId", "crypt"}},
       Json::parse(R"({"companionChamber":"counterweight","warden":{"progress":1,"total":4,"gate":"shut"},
                       "counterweight":{"gate":"open","companionOnPlate":false}})"),
       "CURRENT PUZZLES (authoritative; overrides older event text)\n"
       "Pimlet chamber=counterweight;other_chamber targets are elsewhere, not plates in this chamber.\n"
       "Elsewhere: Warden plates=1/4;gate=shut\n"
       "Counterweight gate=open;Pimlet on plate=no\n"},
      {"no chamber", {{"cellId", "crypt"}}, Json::parse(R"({"counterweight":{"companionOnPlate":true}})"),
       "CURRENT PUZZLES (authoritative; overrides older event text)\nCounterweight gate=;Pimlet on plate=yes\n"},
      {"outside the crypt", {{"cellId", "overworld"}}, Json::parse(R"({"warden":{"progress":1}})"), ""},
      {"location is not the cell", {{"location", "crypt"}}, Json::parse(R"({"warden":{"progress":1}})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = scene("pimlet_web", {{"scene", c.scene}, {"puzzles", c.puzzles}});
    const std::string text = to_utf8(snapshot->scene_text);
    const std::size_t at = text.find("CURRENT PUZZLES");
    EXPECT_EQ(at == std::string::npos ? "" : text.substr(at), c.block);
  }
}

// A question about the past recalls seeded backstory. The recall text, starting "RECALLED PAST",
// is appended as the very end of scene_text.
TEST(ScenePrompt, BackstoryRecallEndsTheScene) {
  std::vector<MemoryRecord> records = seed_backstory([] { return 0.0; }, {}, 0, u"seed");
  ASSERT_FALSE(records.empty());
  CachedMemoryStore store(test::store_options(records));
  GameWorld world({"pimlet_web", nullptr});
  const auto snapshot = world.scene_prompt(store, u"Tell me a story about your past");
  ASSERT_FALSE(snapshot->recall_text.empty());
  EXPECT_TRUE(js_text::starts_with(snapshot->recall_text, u"RECALLED PAST\n"));
  const std::u16string& text = snapshot->scene_text;
  EXPECT_EQ(text.substr(text.size() - snapshot->recall_text.size()), snapshot->recall_text);
}

}  // namespace
}  // namespace pimlet::game
