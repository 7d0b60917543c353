/*
 * Checks the action layer and its helpers. single_plate_referent picks out one entity tagged plate
 * from the words and a snapshot. cinderlane_actions bundles a binder, step parser, planner,
 * status-question test and referent finder as callable members. action_layer_for_game decides
 * which members each game id gets.
 */
#include "game/host/cinderlane_actions.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/actions/step_binder.h"
#include "game/scenes/world/game_world.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Keys entries o0, o1 and so on in list order and leaves the snapshot's world unset.
Snapshot snapshot_of(const std::vector<Json>& entities) {
  Snapshot snapshot;
  for (std::size_t i = 0; i < entities.size(); ++i) snapshot.entries.push_back({"o" + std::to_string(i), entities[i]});
  return snapshot;
}

// A plate entity whose tags hold plate and, when asked, dog_only.
Json plate(const char* id, const char* name, bool dog_only = false) {
  Json tags = Json::array({"plate"});
  if (dog_only) tags.push_back("dog_only");
  return {{"id", id}, {"name", name}, {"tags", tags}};
}

TEST(CinderlaneActions, SinglePlateReferent) {
  const Json ball = {{"id", "ball"}, {"name", "Ball"}};
  const Json untagged_moon = {{"id", "fake"}, {"name", "Moon Plate"}};
  const Json numbered = {{"id", "num"}, {"name", 7}, {"tags", {"plate"}}};
  const Json no_id = {{"id", 3}, {"name", "Moon Plate"}, {"tags", {"plate", "dog_only"}}};
  const Json tags_not_array = {{"id", "odd"}, {"name", "Moon Plate"}, {"tags", "plate"}};
  struct Case {
    const char* what;
    std::u16string words;
    std::vector<Json> entities;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"question, one dog-only plate", u"  Is there a plate   next to you?",
       {ball, plate("moon", "Moon Plate"), plate("wolf", "Wolf Plate", true)}, "wolf"},
      {"question, two dog-only plates", u"Is there a plate near you?",
       {plate("moon", "Moon Plate", true), plate("wolf", "Wolf Plate", true)}, std::nullopt},
      {"question, no dog-only plate", u"is there a plate beside you", {plate("moon", "Moon Plate")}, std::nullopt},
      {"question with more words", u"Is there a plate next to you please", {plate("wolf", "Wolf Plate", true)},
       std::nullopt},
      {"named plate", u"Step on the wolf plate.", {plate("wolf", "Wolf Plate"), plate("moon", "Moon Plate")}, "wolf"},
      {"named plate, longer name", u"the moon plate", {plate("m", "The Moon Plate (north)")}, "m"},
      {"two plates share the name", u"Step on the wolf plate.",
       {plate("east", "Wolf Plate (east)"), plate("west", "Wolf Plate (west)")}, std::nullopt},
      {"no blank before plate", u"the moonplate", {plate("moon", "Moon Plate")}, std::nullopt},
      {"plate word inside a word", u"the werewolf plate", {plate("wolf", "Wolf Plate")}, std::nullopt},
      {"a word of the name is not the named one", u"the moon plate", {plate("stone", "Moonstone Plate")},
       std::nullopt},
      {"untagged and oddly tagged entities", u"the moon plate", {untagged_moon, tags_not_array}, std::nullopt},
      {"a number name never matches", u"the moon plate", {numbered}, std::nullopt},
      {"candidate without a text id", u"is there a plate next to you?", {numbered, no_id}, ""},
      {"no plate words", u"sit", {plate("wolf", "Wolf Plate", true)}, std::nullopt},
  };
  // The question form, in any case and spacing with an optional question mark, returns the one
  // dog_only plate and fails on none, on two or on any extra word. A named plate must match whole
  // words of its name followed by plate, and only one plate may match. Only entities with a tags
  // array holding plate and a text name count. In the last case the sole dog-only plate has a
  // numeric id, giving the empty text rather than no result.
  for (const Case& c : cases) {
    EXPECT_EQ(single_plate_referent(c.words, snapshot_of(c.entities)), c.expected) << c.what;
  }
}

TEST(CinderlaneActions, LayerMembers) {
  const ActionLayer layer = cinderlane_actions();
  // All five members are set for this layer.
  ASSERT_TRUE(layer.bind && layer.parse_steps && layer.plan && layer.is_status_question && layer.single_referent);
  const Snapshot snapshot = snapshot_of({plate("wolf", "Wolf Plate", true), {{"id", "ball"}, {"kind", "item"}}});
  GameWorld world({"pimlet_web", nullptr});

  // BindError is caught first, so an error from the binder itself fails the test instead of
  // reaching the runtime_error check.
  try {
    layer.bind({Step{u"Sit", u"-", Json::object()}}, snapshot, world, u"sit");
    FAIL() << "an unknown action was bound";
  } catch (const actions::BindError&) {
    FAIL() << "the binder's own error escaped";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown action.");
  }

  // Chat words give no plan.
  const Json plan = layer.plan(u"what a lovely evening", snapshot, nullptr);
  EXPECT_TRUE(plan.is_null());
  // Words the planner takes come back as the plan's JSON; a snapshot without world JSON is never planned.
  Snapshot web = snapshot;
  web.world = std::make_shared<const Json>(Json{{"gameId", "pimlet_web"}});
  // With world JSON naming the game, run is planned as a single follow step with its reason.
  EXPECT_EQ(layer.plan(u"run", web, nullptr),
            Json::parse(R"({"steps":[{"name":"follow","target":"-","args":{}}],"reply":"",)"
                        R"("reason":"explicit run means follow"})"));
  EXPECT_TRUE(layer.plan(u"run", snapshot, nullptr).is_null());
  EXPECT_TRUE(layer.is_status_question(u"are you sitting?"));
  EXPECT_FALSE(layer.is_status_question(u"sit"));

  // A copy holds working members of its own, after the original is gone.
  ActionLayer copy;
  {
    const ActionLayer original = cinderlane_actions();
    copy = original;
  }
  EXPECT_EQ(copy.single_referent(u"is there a plate next to you", snapshot), std::optional<std::string>("wolf"));
  // Lowercase sit binds to one step, where the capitalised Sit above was refused.
  EXPECT_EQ(copy.bind({Step{u"sit", u"-", Json::object()}}, snapshot, world, u"").size(), 1u);
  const std::optional<std::vector<Step>> steps = copy.parse_steps(u"sit", snapshot, nullptr);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(steps->front().name, u"sit");
  EXPECT_TRUE(copy.plan(u"what a lovely evening", snapshot, nullptr).is_null());
  EXPECT_TRUE(copy.is_status_question(u"are you following me?"));
}

// pimlet_web gets every member, tallyhall only the binder, and other_game and the empty id none.
TEST(CinderlaneActions, LayerByGame) {
  struct Case {
    const char* game_id;
    bool bind;
    bool others;
  };
  for (const Case& c : std::vector<Case>{{"pimlet_web", true, true}, {"tallyhall", true, false},
                                         {"other_game", false, false}, {"", false, false}}) {
    const ActionLayer layer = action_layer_for_game(c.game_id);
    EXPECT_EQ(static_cast<bool>(layer.bind), c.bind) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.parse_steps), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.plan), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.is_status_question), c.others) << c.game_id;
    EXPECT_EQ(static_cast<bool>(layer.single_referent), c.others) << c.game_id;
  }
}

}  // namespace
}  // namespace pimlet::game
