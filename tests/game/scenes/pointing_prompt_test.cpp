/*
 * Tests GameWorld::pointing_prompt, which adds context blocks to the model prompt from a frozen
 * Snapshot and the player's words. It also tests asks_about_pointed, which decides whether the
 * words ask about the pointed thing. snapshot_of builds a Snapshot by hand, so each test sets only
 * the fields a block reads: look_target or look_surface and the focus ray hit, listed entries,
 * thrown and thrown_read_at, and plate positions and tags. Each case compares the whole returned
 * text, so an empty expectation means no block is produced.
 */
#include "game/scenes/world/pointing_prompt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/scenes/world/game_world.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf16;
using js_text::to_utf8;

// A frozen scene built by hand: entity i is labelled "o<i>" and listed when listed[i].
Snapshot snapshot_of(const std::vector<Json>& entities, const std::vector<bool>& listed = {}, Json root = Json::object(),
                     bool web = true) {
  // Sets only the world, web_game, entries, lines, listed flags and short_ids; other Snapshot
  // fields keep their defaults.
  Snapshot snapshot;
  snapshot.world = std::make_shared<const Json>(std::move(root));
  snapshot.web_game = web;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const std::string label = "o" + std::to_string(i);
    snapshot.entries.push_back({label, entities[i]});
    // The line uses an empty name when the entity has none, so an id-only entity gives "o4=".
    snapshot.lines.push_back(to_utf16(label + "=" + entities[i].value("name", "")));
    // Indexes past the listed vector count as unlisted, so the default marks every entity
    // unlisted.
    snapshot.listed.push_back(i < listed.size() && listed[i]);
    // Only entities with an id get a short id, and the id must be a string for get<std::string>.
    if (entities[i].contains("id")) snapshot.short_ids[entities[i]["id"].get<std::string>()] = label;
  }
  return snapshot;
}

Json entity(const std::string& id, const std::string& name, Json tags = Json::array()) {
  return {{"id", id}, {"name", name}, {"kind", "object"}, {"tags", std::move(tags)}};
}

// pointing tells the prompt the player is already known to be pointing, whatever the words.
std::string prompt(const Snapshot& snapshot, const char16_t* words, bool pointing = false) {
  return to_utf8(GameWorld::pointing_prompt(snapshot, words, pointing));
}

// A question about this or that, or talk of pointing or looking at something, counts. A full stop
// between "what" and "that" breaks it, and neither a command nor a statement counts.
TEST(PointingPrompt, AsksAboutPointed) {
  struct Case {
    const char16_t* words;
    bool asks;
  } cases[] = {
      {u"what is that", true},        {u"Is this a sword?", true},          {u"I'm pointing at the door", true},
      {u"describe the thing I am looking at", true}, {u"what. that", false}, {u"fetch that ball", false},
      {u"this is fine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.words));
    EXPECT_EQ(asks_about_pointed(c.words), c.asks);
  }
}

TEST(PointingPrompt, CurrentPointing) {
  const std::string plain_hint = ". Answer about this target, not the previous one.\n";
  const std::string heading = "CURRENT POINTING (overrides earlier conversation): ";
  Snapshot lantern = snapshot_of({entity("a", "A"), entity("b", "B"), entity("lamp", "Old Lantern")}, {true, true, true});
  lantern.look_target = "o2";
  Snapshot sign = snapshot_of({entity("s", "Sign", {"readable"})}, {true});
  sign.look_target = "o0";
  Snapshot ground = snapshot_of({entity("f", "Dirt")}, {true}, Json::parse(R"({"focus":{"rayHit":{"name":"Mud"}}})"));
  ground.look_surface = "o0";
  const Snapshot ray_null = snapshot_of({}, {}, Json::parse(R"({"focus":{"rayHit":null}})"));
  Snapshot office_lantern = lantern;
  office_lantern.web_game = false;

  struct Case {
    const char* name;
    const Snapshot* snapshot;
    const char16_t* words;
    bool pointing;
    std::string text;
  } cases[] = {
      {"look target", &lantern, u"what is that", false, heading + "Old Lantern [o2]" + plain_hint},
      {"readable look target", &sign, u"what is that", false,
       heading + "Sign [o0]. To read it, use ACT:I:o0; recalled summaries are not the full writing.\n"},
      {"reading words at a readable target", &sign, u"can you read the sign", false,
       heading + "Sign [o0]. To read it, use ACT:I:o0; recalled summaries are not the full writing.\n"},
      {"reading words at a plain target", &lantern, u"can you read the sign", false, ""},
      {"the caller knows", &lantern, u"hm", true, heading + "Old Lantern [o2]" + plain_hint},
      {"ground with a ray hit", &ground, u"what is that", false, heading + "no object selected; ground: Mud" + plain_hint},
      {"nothing selected", &office_lantern, u"what is that", false, ""},
      {"no ray hit member, no ground", &lantern, u"hm", false, ""},
      {"ray hit null", &ray_null, u"what is that", false,
       heading +
           "no object identified by the camera ray. You cannot identify their target; do not claim they are pointing "
           "at any object, dirt, or ground" +
           plain_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt(*c.snapshot, c.words, c.pointing), c.text);
  }
  const Snapshot empty = snapshot_of({});
  // A web snapshot with no focus member and nothing selected still prints a block.
  EXPECT_EQ(prompt(empty, u"what is that"), heading + "no target selected" + plain_hint);
}

// Listed entities are left out, so only k2 appears for "rusty keys", where the plural matches
// "Key". A word of three or more units matches names, and an entity with no name matches
// "undefined". "moon" finds the plate, and "plate" adds an empty OBSERVED PLATES block because p
// carries the other_chamber tag.
TEST(PointingPrompt, AdditionalTargets) {
  const std::string heading = "ADDITIONAL WORLD TARGETS (same frozen snapshot)\n";
  const Snapshot keys =
      snapshot_of({entity("k1", "Rusty Key"), entity("k2", "Rusty Key"), entity("p", "Moon plate", {"other_chamber"}),
                   entity("g", "Glass"), Json{{"id", "n"}}},
                  {true, false, false, false, false});
  EXPECT_EQ(prompt(keys, u"where is the rusty keys"), heading + "o1=Rusty Key\n");
  // Found by "moon", not by "plate"; another chamber's plate is not observed here.
  EXPECT_EQ(prompt(keys, u"the moon plate"),
            heading + "o2=Moon plate\nOBSERVED PLATES (use this evidence, not earlier guesses): .\n");
  EXPECT_EQ(prompt(keys, u"any plates here"), "OBSERVED PLATES (use this evidence, not earlier guesses): .\n");
  EXPECT_EQ(prompt(keys, u"the glass"), heading + "o3=Glass\n");  // "ss" stays
  EXPECT_EQ(prompt(keys, u"what is undefined"), heading + "o4=\n");
  EXPECT_EQ(prompt(keys, u"is it there? the key!"), heading + "o1=Rusty Key\n");
  EXPECT_EQ(prompt(keys, u"to be or not"), "");  // no word of three units

  std::vector<Json> many;
  for (int i = 0; i < 17; ++i) many.push_back(entity("b" + std::to_string(i), "Bone"));
  const std::string text = prompt(snapshot_of(many), u"bones?");
  // At most 16 entity lines appear, so o16 is cut.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);  // heading and 16 lines
  EXPECT_EQ(text.find("o16"), std::string::npos);
  // Outside the web game the other blocks never appear.
  EXPECT_EQ(prompt(snapshot_of(many, {}, Json::object(), false), u"what is near you, the bone I threw?"),
            heading + "o0=Bone\no1=Bone\no2=Bone\no3=Bone\no4=Bone\no5=Bone\no6=Bone\no7=Bone\no8=Bone\no9=Bone\n"
                      "o10=Bone\no11=Bone\no12=Bone\no13=Bone\no14=Bone\no15=Bone\n");
}

// Seven listed entities put the ball at o5 as kind item and the rock at o6 as kind object. Ages
// are milliseconds before thrown_read_at: 12700 prints as 12s, 40000 counts as old, and a throw in
// the future prints 0s. Throw words add the fetch hint with ACT:G. A thrown id that is not an
// item, or is absent, is no longer available.
TEST(PointingPrompt, LastThrownItem) {
  std::vector<Json> entities(5, entity("x", "X"));
  for (int i = 0; i < 5; ++i) entities[i]["id"] = "x" + std::to_string(i);
  entities.push_back({{"id", "ball"}, {"name", "Red Ball"}, {"kind", "item"}});
  entities.push_back({{"id", "rock"}, {"name", "Rock"}, {"kind", "object"}});
  Snapshot snapshot = snapshot_of(entities, std::vector<bool>(7, true));
  snapshot.thrown_read_at = 100000;
  // Each case copies the base snapshot and records a throw age milliseconds before the read time.
  const auto thrown = [&](const char* id, double age) {
    Snapshot copy = snapshot;
    copy.thrown = Json{{"id", id}, {"at", 100000 - age}};
    return copy;
  };
  const std::string head = "LAST THROWN ITEM AT THIS UTTERANCE: ";
  struct Case {
    const char* name;
    Snapshot snapshot;
    const char16_t* words;
    std::string text;
  } cases[] = {
      {"recent throw, throw words", thrown("ball", 12700), u"I threw it",
       head + "Red Ball [o5]; id=ball; 12s ago. If choosing fetch: ACT:G:o5.\n"},
      {"recent throw, other words", thrown("ball", 12700), u"get it", head + "Red Ball [o5]; id=ball; 12s ago.\n"},
      {"old throw", thrown("ball", 40000), u"I threw it", head + "no recent throw recorded.\n"},
      {"not an item", thrown("rock", 100), u"I threw it", head + "the last thrown item is no longer available.\n"},
      {"gone", thrown("stick", 100), u"I threw it", head + "the last thrown item is no longer available.\n"},
      {"thrown in the future", thrown("ball", -5000), u"hm", head + "Red Ball [o5]; id=ball; 0s ago.\n"},
      {"throw words only", snapshot, u"I tossed the ball", head + "no recent throw recorded.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt(c.snapshot, c.words), c.text);
  }
}

// The companion stands at y 100. Only plate a is marked near you, plate d is left out by its
// other_chamber tag, and the lever is no plate. "near you" and "plate" trigger the block. A line
// break between "near" and "you" does not, and "templates" does not count as the word plate.
TEST(PointingPrompt, ObservedPlates) {
  const Json root = Json::parse(R"({"companion":{"position":{"x":0,"y":100,"z":0}}})");
  auto plate = [](const char* id, double x, double y, Json tags = {"plate"}) {
    Json e = entity(id, std::string("Plate ") + id, std::move(tags));
    e["position"] = {{"x", x}, {"y", y}, {"z", 0}};
    return e;
  };
  const Snapshot snapshot = snapshot_of({plate("a", 150, 50), plate("b", 220, 100), plate("c", 0, 210),
                                         plate("d", 0, 100, {"plate", "other_chamber"}), entity("e", "Lever")},
                                        std::vector<bool>(5, true), root);
  const std::string plates = "OBSERVED PLATES (use this evidence, not earlier guesses): Plate a [o0] near you; "
                             "Plate b [o1]; Plate c [o2].\n";
  EXPECT_EQ(prompt(snapshot, u"what is near you"), plates);
  EXPECT_EQ(prompt(snapshot, u"the plate"), plates);
  EXPECT_EQ(prompt(snapshot, u"is anything\nnear you"), "");
  EXPECT_EQ(prompt(snapshot, u"templates"), "");
}

}  // namespace
}  // namespace pimlet::game
