/*
 * Table-driven checks of the entity predicates and scorers. Each row parses one JSON entity, runs
 * every function under test on it and compares each result against one column, so a row gives the
 * full verdict for one record. Numbers, null and arrays are included as rows, and every predicate
 * must answer false for them while every value reader returns empty or zero. The last test feeds
 * lists of indices into nearest_live_hostile to check which entities it filters out and how it
 * orders the rest.
 */
#include "game/world/entity_tests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {
namespace {

Json parse(const std::string& text) { return parse_json<Json>(text); }

TEST(EntityTests, Flags) {
  // Relation is compared exactly: "Hostile" makes nothing hostile while "hostile" does. An
  // explicit isAlive false or a dead tag clears living, yet isAlive 0 on kind "Actor" still reads
  // as living. A book can be recognised from its name, from a formType of "27" or 27 under
  // game.skyrim, or from kind book, but not from the name notebook.
  const struct {
    const char* entity;
    bool hostile;
    bool living;
    bool readable;
  } cases[] = {
      {R"({"relation":"Hostile"})", false, false, false},
      {R"({"relation":"hostile"})", true, false, false},
      {R"({"tags":["enemy"],"kind":"actor"})", true, true, false},
      {R"({"kind":"actor","isAlive":false})", false, false, false},
      {R"({"tags":["NPC"]})", false, true, false},
      {R"({"kind":"actor","tags":["dead"]})", false, false, false},
      {R"({"kind":"Actor","isAlive":0})", false, true, false},
      {R"({"name":"Old Journal"})", false, false, true},
      {R"({"formType":"27"})", false, false, true},
      {R"({"game":{"skyrim":{"formType":27}}})", false, false, true},
      {R"({"kind":"book"})", false, false, true},
      {R"({"name":"notebook"})", false, false, false},
      {R"(0)", false, false, false},
      {R"(null)", false, false, false},
      {R"([1])", false, false, false},
  };
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    EXPECT_EQ(is_hostile_entity(&entity), c.hostile) << c.entity;
    EXPECT_EQ(is_living_actor(&entity), c.living) << c.entity;
    EXPECT_EQ(is_readable_item(&entity), c.readable) << c.entity;
  }
  EXPECT_FALSE(is_living_actor(nullptr));
  EXPECT_FALSE(is_readable_item(nullptr));
}

TEST(EntityTests, ItemFitsIntent) {
  const Json eat = parse(R"({"intent":"eat"})");
  const Json fetch = parse(R"({"action":"dog_fetch"})");
  const struct {
    const char* entity;
    const Json* intent;
    bool fits;
  } cases[] = {
      {R"({"kind":"item","tags":["food"]})", &eat, true},
      {R"({"kind":"item"})", &eat, false},
      {R"({"kind":"plant","tags":["edible"]})", &eat, true},
      {R"({"kind":"container"})", &fetch, true},
      {R"({"kind":"container"})", &eat, false},
      {R"({"kind":"actor","tags":["item"]})", &fetch, false},
      {R"({"id":"SURFACE:floor:1","kind":"item"})", &fetch, false},
      {R"({"id":"x-surface:1","kind":"item"})", &fetch, true},
      {R"({"id":"surface:floor:1","kind":"item"})", &fetch, false},
      {R"({"tags":["loot","surface"]})", &fetch, false},
      {R"({"tags":["loot"]})", nullptr, true},
  };
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    EXPECT_EQ(item_fits_intent(&entity, c.intent), c.fits) << c.entity;
  }
}

TEST(EntityTests, Values) {
  // Kind is normalised: item reads as object, and a surface: id reads as environment and also
  // serves as the name. Gender comes from gender or sex ahead of a man or woman tag, so sex male
  // wins over a woman tag. The name is trimmed and falls back to baseName.
  const struct {
    const char* entity;
    std::u16string kind;
    std::u16string gender;
    std::u16string name;
    // Threat scores can go below zero: the animal at distance 700 with threat 0 gets -1.5. A
    // non-numeric threat does not stop scoring, since the casting mage with threat "x" still
    // scores 3. The last row's expectation is written as a sum of five terms.
    double threat_score;
  } cases[] = {
      {R"({"kind":"item"})", u"object", u"", u"", 0},
      {R"({"kind":"corpse","tags":["actor"]})", u"corpse", u"", u"", 0},
      {R"({"id":"surface:floor:1"})", u"environment", u"", u"surface:floor:1", 0},
      {R"({})", u"", u"", u"", 0},
      {R"({"gender":"Female","name":" Lydia "})", u"", u"female", u"Lydia", 0},
      {R"({"sex":"male","tags":["woman"]})", u"", u"male", u"", 0},
      {R"({"tags":["man"],"baseName":"Guard","refId":"ref:1"})", u"", u"male", u"Guard", 0},
      {R"({"kind":"actor","threat":2,"distance":100})", u"actor", u"", u"", 3.3},
      {R"({"tags":["animal"],"threat":0,"distance":700})", u"", u"", u"", -1.5},
      {R"({"isCasting":true,"tags":["mage"],"threat":"x"})", u"", u"", u"", 3},
      {R"({"tags":["bandit","archer"],"isWeaponDrawn":1,"isInCombat":true,"lineOfSight":1,"distance":"250"})", u"", u"",
       u"", 1.6 + 0.5 + 0.5 + 0.25 + 0.4},
  };
  for (const auto& c : cases) {
    const Json entity = parse(c.entity);
    EXPECT_EQ(referent_kind(&entity), c.kind) << c.entity;
    EXPECT_EQ(entity_gender(&entity), c.gender) << c.entity;
    EXPECT_EQ(entity_name_or_id(&entity), c.name) << c.entity;
    EXPECT_DOUBLE_EQ(score_threat_in_view(&entity), c.threat_score) << c.entity;
  }
}

TEST(EntityTests, NearestLiveHostile) {
  // Dead entities, friendly ones and corpses are skipped, even a corpse with relation hostile.
  // Among the rest the lower distance wins. At equal distance the higher threat wins, whatever the
  // list order. A missing distance beats an unreadable one whether listed first or not, and an
  // unreadable one still beats having no candidate.
  const Json entities = parse(R"([
      {"id":"dead","tags":["enemy"],"distance":50,"isAlive":false},
      {"id":"near","tags":["enemy"],"distance":80},
      {"id":"far","tags":["enemy"]},
      {"id":"friend","distance":1},
      {"id":"corpse","kind":"corpse","relation":"hostile","distance":2},
      {"id":"weak","tags":["enemy"],"distance":90,"threat":0.2},
      {"id":"strong","tags":["enemy"],"distance":90,"threat":0.9},
      {"id":"odd","tags":["enemy"],"distance":"far away"}])");
  // Turns a list of row indices into entity pointers and returns the winner's id, or "-" when
  // nothing is chosen.
  const auto nearest = [&](std::vector<int> picks) {
    std::vector<const Json*> list;
    for (const int i : picks) list.push_back(&entities[static_cast<std::size_t>(i)]);
    const Json* found = nearest_live_hostile(list);
    return found == nullptr ? std::string("-") : (*found)["id"].get<std::string>();
  };
  EXPECT_EQ(nearest({0, 1, 2}), "near");
  EXPECT_EQ(nearest({5, 6}), "strong");
  EXPECT_EQ(nearest({7, 2, 3, 4}), "far");
  EXPECT_EQ(nearest({7, 0}), "odd");
  EXPECT_EQ(nearest({}), "-");
  EXPECT_EQ(nearest({3, 4}), "-");
}

}  // namespace
}  // namespace pimlet::game
