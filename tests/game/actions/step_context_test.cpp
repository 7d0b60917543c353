/*
 * Checks how spoken phrases resolve to snapshot entry keys through StepContext: deictic words and
 * the player, plates near the companion, plates by marking or scene name, entity names with
 * pointing, fetch referents and the discussed plate. Each snapshot is built by scene() with its
 * clock at 100000 ms, and the facts and records it is given carry timestamps, so their ages decide
 * what still counts as recent. A StepContext holds the snapshot, an optional last action record
 * and an optional single key; resolve() passes neither of the last two. Expected results are entry
 * keys such as "o1", "player", a surface id, or nullopt when the phrase is unresolved or
 * ambiguous.
 */
#include "game/actions/step_context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;
using Id = std::optional<std::string>;

// A plate is an object tagged "plate" with z fixed at 0; the tags parameter lets a case add a
// marking such as "wolf".
Json plate(const std::string& id, const std::string& name, double x, double y = 0, Json tags = {"plate"}) {
  return {{"id", id}, {"name", name}, {"kind", "object"}, {"tags", std::move(tags)},
          {"position", {{"x", x}, {"y", y}, {"z", 0}}}};
}

// Items carry no position, so they can only be reached by name, look target or facts.
Json item(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}, {"kind", "item"}}; }

// Entities become entries o0, o1, ... of a web-game snapshot taken at 100000 ms in the area "crypt".
Snapshot scene(const std::vector<Json>& entities, Json facts = Json::object(), std::string game = "pimlet_web") {
  Snapshot snapshot;
  // The companion stands at the origin, so the plate positions below are distances from it.
  snapshot.world = std::make_shared<const Json>(
      Json{{"gameId", game}, {"companion", {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}}});
  snapshot.facts = std::move(facts);
  snapshot.area = u"crypt";
  snapshot.thrown_read_at = 100000;
  for (std::size_t i = 0; i < entities.size(); ++i) snapshot.entries.push_back({"o" + std::to_string(i), entities[i]});
  return snapshot;
}

// No last action record and no single key, so only the snapshot and its look fields can resolve
// the phrase.
Id resolve(const Snapshot& snapshot, std::u16string_view phrase) {
  return resolve_referent(phrase, StepContext{&snapshot, nullptr, std::nullopt});
}

TEST(StepContext, DeicticWordsAndThePlayer) {
  Snapshot snapshot = scene({item("a", "Apple")});
  // With neither a look target nor a look surface there is nothing for a deictic phrase to point
  // at.
  EXPECT_EQ(resolve(snapshot, u"that one"), std::nullopt);
  snapshot.look_surface = "surface:floor";  // need not be an entry
  // Case and trailing punctuation are ignored, and the look surface id is returned as it is, not
  // as an entry key.
  EXPECT_EQ(resolve(snapshot, u"That one."), "surface:floor");
  snapshot.look_target = "o0";
  // Once both are set, "over there" resolves to the look target rather than the surface.
  EXPECT_EQ(resolve(snapshot, u"over there"), "o0");
  // Player words are trimmed and compared without case.
  for (const char16_t* player : {u"Me", u"here.", u" HERE "}) EXPECT_EQ(resolve(snapshot, player), "player");
}

TEST(StepContext, PlateNextToTheCompanion) {
  struct Case {
    const char* name;
    std::vector<Json> plates;
    Id found;
  } cases[] = {
      {"near tie", {plate("p1", "Moon Plate", 43), plate("p2", "Wolf Plate", -40)}, std::nullopt},
      {"clear nearest", {plate("p1", "Moon Plate", 44), plate("p2", "Wolf Plate", -40)}, "o1"},
      {"one above", {plate("p1", "Moon Plate", 10, 105)}, std::nullopt},
      {"just within", {plate("p1", "Moon Plate", 210, -104)}, "o0"},
      {"too far", {plate("p1", "Moon Plate", 210.5)}, std::nullopt},
      {"no position", {Json{{"id", "p"}, {"tags", {"plate"}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tie and distance limits, traced from the cases: 43 against -40 is a tie while 44 against
    // -40 wins; x 210 is within reach and 210.5 is not; y -104 is accepted and y 105 is not.
    EXPECT_EQ(resolve(scene(c.plates), u"the plate next to you"), c.found);
  }
  Snapshot nowhere = scene({plate("p1", "Moon Plate", 1)});
  // With the companion position null there is no point to measure from, so even a plate at x 1 is
  // not found.
  nowhere.world = std::make_shared<const Json>(Json{{"companion", {{"position", nullptr}}}});
  EXPECT_EQ(resolve(nowhere, u"the plate near you"), std::nullopt);
}

TEST(StepContext, PlatesByMarkingsAndSceneNames) {
  const std::vector<Json> plates{plate("p1", "Moon Plate", 500), plate("p2", "Plate", 600, 0, {"plate", "wolf"}),
                                 plate("p3", "Flame Plate", 700)};
  const Snapshot web = scene(plates);
  // The web game matches the words against plate markings and names: the moon plate by its name,
  // the flame plate by "flame".
  EXPECT_EQ(resolve(web, u"the one with the moon"), "o0");
  EXPECT_EQ(resolve(web, u"the flame one"), "o2");
  // o1 is named just "Plate" and carries its wolf marking only as a tag, yet these phrases reach
  // it in the web game.
  EXPECT_EQ(resolve(web, u"the golf plate"), "o1");
  EXPECT_EQ(resolve(web, u"wolf played"), "o1");
  // Outside the web game the scene names are not known: the words must name the entity.
  const Snapshot office = scene(plates, Json::object(), "tallyhall");
  EXPECT_EQ(resolve(office, u"the golf plate"), std::nullopt);
  EXPECT_EQ(resolve(office, u"the moon plate"), "o0");
  // Two plates carry the marking: the marking gives nothing and the name match decides.
  const Snapshot twins = scene({plate("p1", "Moon Plate", 1), plate("p2", "Moon Stone", 2, 0, {"plate", "moon"})});
  EXPECT_EQ(resolve(twins, u"the one with the moon"), std::nullopt);
  EXPECT_EQ(resolve(twins, u"the moon plate"), std::nullopt);
}

TEST(StepContext, NamesAndPointing) {
  Snapshot snapshot = scene({item("b1", "Red Ball"), item("b2", "Red Ball"), plate("p", "Blue Plate", 900),
                             Json{{"id", "s"}, {"name", "Blue Statue"}, {"kind", "object"}}});
  // Two items share the name, so a name match alone is ambiguous.
  EXPECT_EQ(resolve(snapshot, u"the red ball"), std::nullopt);
  // Pointing words with no look target resolve to nothing.
  EXPECT_EQ(resolve(snapshot, u"the blue one I'm pointing at"), std::nullopt);
  snapshot.look_target = "o1";
  // The look target breaks the tie between the two Red Balls.
  EXPECT_EQ(resolve(snapshot, u"the red ball"), "o1");
  EXPECT_EQ(resolve(snapshot, u"the thing that I am pointing at"), "o1");
  snapshot.look_target = "o2";
  EXPECT_EQ(resolve(snapshot, u"the blue one I'm pointing at"), "o2");
  snapshot.look_target = "o3";
  EXPECT_EQ(resolve(snapshot, u"the blue one I'm pointing at"), std::nullopt);  // "one" is no word of the statue
  EXPECT_EQ(resolve(snapshot, u"the blue statue i am pointing at"), "o3");
  // An article alone names nothing.
  EXPECT_EQ(resolve(snapshot, u"the"), std::nullopt);

  // The single key "o1" narrows the context, so find_entity_by_id sees only that entry and returns
  // null for o0 and for no id.
  const StepContext only{&snapshot, nullptr, "o1"};
  EXPECT_NE(find_entity_by_id(only, "o1"), nullptr);
  EXPECT_EQ(find_entity_by_id(only, "o0"), nullptr);
  EXPECT_EQ(find_entity_by_id(only, std::nullopt), nullptr);
  // The narrowed context resolves the ambiguous name to its one entry.
  EXPECT_EQ(resolve_referent(u"the red ball", only), "o1");
}

TEST(StepContext, FetchReferents) {
  // Thrown 10000 ms before the snapshot time, inside the window.
  const Json thrown_ball = {{"thrown", {{"id", "ball"}, {"at", 90000}}}};
  // Thrown 15001 ms before, one millisecond past the window.
  const Json old_throw = {{"thrown", {{"id", "ball"}, {"at", 84999}}}};
  // A successful fetch of the bone 20000 ms before the snapshot time, within the 30000 ms window
  // for last fetches.
  const nlohmann::json fetched =
      nlohmann::json::parse(R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":80000,"targetId":"bone"})");
  const std::vector<Json> items{item("apple1", "Apple"), item("ball", "Ball"), item("bone", "Bone"),
                                item("apple2", "Apple"), Json{{"id", "wolf"}, {"name", "Wolf"}, {"kind", "actor"}}};
  struct Case {
    const char* name;
    std::u16string_view phrase;
    Json facts;
    Id look;
    const nlohmann::json* last;
    Id found;
  } cases[] = {
      {"thrown", u"the ball i just threw", thrown_ball, std::nullopt, nullptr, "o1"},
      {"thrown too long ago", u"the ball i just threw", old_throw, std::nullopt, nullptr, std::nullopt},
      {"it: looked at", u"it", thrown_ball, "o2", &fetched, "o2"},
      {"it: thrown", u"it", thrown_ball, std::nullopt, &fetched, "o1"},
      {"it: last fetch", u"it", old_throw, std::nullopt, &fetched, "o2"},
      {"it: nothing", u"it", Json::object(), std::nullopt, nullptr, std::nullopt},
      {"two apples, none looked at", u"that apple over there", Json::object(), std::nullopt, nullptr, std::nullopt},
      {"two apples, one looked at", u"that apple over there", Json::object(), "o3", nullptr, "o3"},
      {"the thing", u"the thing", Json::object(), "o3", nullptr, "o3"},
      {"an actor", u"the wolf", Json::object(), std::nullopt, nullptr, std::nullopt},
      {"by name", u"the bone", Json::object(), std::nullopt, nullptr, "o2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snapshot = scene(items, c.facts);
    snapshot.look_target = c.look;
    // For "it" the cases set an order: a look target beats a recent throw, a recent throw beats
    // the last fetch, and the last fetch is used only when the throw is too old; actors such as
    // the wolf are never returned.
    EXPECT_EQ(fetch_referent(c.phrase, StepContext{&snapshot, c.last, std::nullopt}), c.found);
  }
}

TEST(StepContext, LastFetchAndDiscussedPlate) {
  const std::vector<Json> entities{item("bone", "Bone"), item("ball", "Ball"), plate("p", "Moon Plate", 1)};
  struct Case {
    const char* name;
    const char* record;
    Json facts;
    Id found;
  } cases[] = {
      {"recent", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":70000,"targetId":"bone"})",
       Json::object(), "o0"},
      {"30001 ms", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":69999,"targetId":"bone"})",
       Json::object(), std::nullopt},
      {"no time", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","targetId":"bone"})", Json::object(), "o0"},
      {"failed", R"({"succeeded":false,"name":"dog_fetch","scene":"crypt","at":90000,"targetId":"bone"})",
       Json::object(), std::nullopt},
      {"other area", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt2","at":90000,"targetId":"bone"})",
       Json::object(), std::nullopt},
      {"not a fetch", R"({"succeeded":true,"name":"dog_sniff","scene":"crypt","at":90000,"targetId":"bone"})",
       Json::object(), std::nullopt},
      {"thrown again since", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":90000,"targetId":"bone"})",
       Json{{"thrown", {{"id", "ball"}, {"at", 95000}}}}, "o1"},
      {"not an item", R"({"succeeded":true,"name":"dog_fetch","scene":"crypt","at":90000,"targetId":"p"})",
       Json::object(), std::nullopt},
      {"not an object", R"([1])", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot snapshot = scene(entities, c.facts);
    const nlohmann::json record = nlohmann::json::parse(c.record);
    // A last fetch counts only when it succeeded, is named dog_fetch, was in the snapshot area, is
    // at most 30000 ms old (70000 passes, 69999 does not) or has no time, has no newer throw, and
    // targets an item; a record that is not an object gives nothing.
    EXPECT_EQ(last_fetched_item(StepContext{&snapshot, &record, std::nullopt}), c.found);
  }

  // Discussed 15000 ms before the snapshot time, the oldest that still counts.
  Snapshot snapshot = scene(entities, Json{{"discussed", {{"id", "p"}, {"at", 85000}}}});
  const StepContext context{&snapshot, nullptr, std::nullopt};
  EXPECT_EQ(discussed_plate(context), "o2");
  snapshot.facts = Json{{"discussed", {{"id", "p"}, {"at", 84999}}}};
  // One millisecond older and the discussion no longer points at the plate.
  EXPECT_EQ(discussed_plate(context), std::nullopt);
  snapshot.look_target = "o2";
  // A look target on the plate resolves it without any discussion.
  EXPECT_EQ(discussed_plate(context), "o2");
  // Ids map back to entry keys only for entities of the asked kind, so the bone is an item but not
  // a plate.
  EXPECT_EQ(item_key(context, "bone"), "o0");
  EXPECT_EQ(plate_key(context, "bone"), std::nullopt);
}

}  // namespace
}  // namespace pimlet::game
