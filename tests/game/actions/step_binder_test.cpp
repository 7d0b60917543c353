/*
 * Checks that bind_actions turns a list of steps into bound game actions, or throws a BindError
 * whose message names the first rule broken. Every case binds against the same eleven-entry
 * snapshot in the area "crypt", a fixed set of ids still present, and a world message naming the
 * companion. One table holds refusals and another holds accepted steps with the exact JSON each
 * one produces. Two later tests swap in a live GameWorld: one through bind_steps, where the world
 * and not the snapshot decides liveness, and one through layer_bind, which must report a binder
 * refusal as a plain std::runtime_error.
 */
#include "game/actions/step_binder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/actions/action_layer.h"
#include "game/scenes/world/game_world.h"
#include "text/js_string.h"

namespace pimlet::game::actions {
namespace {

using Json = nlohmann::ordered_json;

// o0 ball, o1 wolf, o2 the companion, o3 lever, o4 floor point, o5 chest, o6 corpse, o7 gone, o8 dead rat,
// o9 floor point without z, o10 bear (alive with a text health).
Snapshot turn_snapshot() {
  // Entries are keyed o0, o1, ... by their place in the vector, so steps name targets by that
  // short key and never by the entity id.
  Snapshot snapshot;
  snapshot.area = u"crypt";
  const std::vector<Json> entities = {
      {{"id", "ball"}, {"kind", "item"}},
      {{"id", "wolf"}, {"kind", "actor"}, {"isAlive", true}},
      {{"id", "pimlet"}, {"kind", "actor"}},
      {{"id", "lever"}, {"kind", "object"}, {"tags", {"usable"}}},
      {{"id", "surface:floor"}, {"position", {{"x", 1}, {"y", 2.5}, {"z", -3}}}},
      {{"id", "chest"}, {"kind", "container"}},
      {{"id", "troll"}, {"kind", "item"}, {"tags", {"corpse"}}},
      {{"id", "gone"}, {"kind", "item"}},
      {{"id", "rat"}, {"kind", "actor"}, {"isAlive", true}, {"health", 0}},
      {{"id", "surface:mud"}, {"position", {{"x", 1}, {"y", 2}}}},
      {{"id", "bear"}, {"kind", "actor"}, {"health", "low"}},
  };
  // Inserting or reordering an entity shifts the key of every entity after it, and every case
  // below would then point at a different target.
  for (std::size_t i = 0; i < entities.size(); ++i) snapshot.entries.push_back({"o" + std::to_string(i), entities[i]});
  return snapshot;
}

// Ids the world still holds; "gone" is left out so o7 is refused as no longer present, and the
// surface ids are left out because surfaces skip the presence check.
const std::unordered_set<std::string> present{"ball", "wolf", "pimlet", "lever", "chest", "troll", "rat", "bear"};
// Supplies the companion id "pimlet", the id that the "attack the companion" case refers to
// through o2.
const Json world = Json::parse(R"({"companion":{"id":"pimlet"}})");

// Defaults give an empty target and empty object arguments; tests also pass "-" as a target, which
// the binder reads as no target, as in "fetch needs a target" and the lone stop binding to
// targetId "".
Step step(std::u16string name, std::u16string target = u"", Json args = Json::object()) {
  return {std::move(name), std::move(target), std::move(args)};
}

// Returns the BindError message, or an empty string when every step binds, so an expectation of ""
// means the steps were accepted; a fresh snapshot is built for each call.
std::string refusal(const std::vector<Step>& steps, std::u16string_view area = u"crypt") {
  const BindContext context{present, area, {}, &world};
  try {
    bind_actions(steps, turn_snapshot(), context);
  } catch (const BindError& error) {
    return error.what();
  }
  return "";
}

TEST(StepBinder, Refusals) {
  // Nine copies go one past the eight-step limit that the empty list also violates from below.
  const std::vector<Step> nine(9, step(u"sit"));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* message;
  } cases[] = {
      {"no steps", {}, "Expected one to eight actions."},
      {"nine steps", nine, "Expected one to eight actions."},
      {"stop with another", {step(u"sit"), step(u"stop")}, "none/stop must stand alone."},
      {"none with another", {step(u"none"), step(u"sit")}, "none/stop must stand alone."},
      {"capital letter", {step(u"Sit")}, "Unknown action."},
      {"game id as name", {step(u"dog_sit")}, "Unknown action."},
      {"no target parameter", {step(u"sit", u"player")}, "sit takes no target."},
      {"required target missing", {step(u"fetch", u"-")}, "fetch needs a target."},
      {"not in the snapshot", {step(u"fetch", u"o99")}, "Target was not in the speaking-turn snapshot."},
      {"optional target not in the snapshot", {step(u"bark", u"o99")}, "Target was not in the speaking-turn snapshot."},
      {"by id, not short id", {step(u"fetch", u"ball")}, "Target was not in the speaking-turn snapshot."},
      {"no longer present", {step(u"fetch", u"o7")}, "Target is no longer present."},
      {"attack the player", {step(u"attack", u"player")}, "That is not an actor."},
      {"attack an item", {step(u"attack", u"o0")}, "That is not an actor."},
      {"attack the companion", {step(u"attack", u"o2")}, "That is not a living opponent."},
      {"alive flag but health 0", {step(u"chase", u"o8")}, "That is not a living opponent."},
      {"fetch an actor", {step(u"fetch", u"o1")}, "That is not a loose item."},
      {"loot an item", {step(u"loot", u"o0")}, "That is not a lootable container."},
      {"use a ball", {step(u"use", u"o0")}, "That object cannot be used."},
      {"arguments not an object", {step(u"sit", u"", Json::array())}, "Invalid action arguments."},
      {"argument without parameters", {step(u"sit", u"", {{"x", 1}})}, "Unsupported action argument."},
      {"undeclared argument", {step(u"emote", u"", {{"emote", "happy"}, {"speed", 1}})}, "Unsupported action argument."},
      {"target as argument", {step(u"go", u"o4", {{"targetId", "o4"}})}, "Unsupported action argument."},
      {"long string", {step(u"emote", u"", {{"emote", std::string(121, 'a')}})}, "Invalid action argument."},
      {"integer too large", {step(u"emote", u"", {{"emote", "a"}, {"durationMs", 60001}})}, "Invalid action argument."},
      {"negative integer", {step(u"emote", u"", {{"emote", "a"}, {"durationMs", -1}})}, "Invalid action argument."},
      {"fraction", {step(u"emote", u"", {{"emote", "a"}, {"durationMs", 2.5}})}, "Invalid action argument."},
      {"boolean as text", {step(u"emote", u"", {{"emote", "a"}, {"lookAtPlayer", "true"}})}, "Invalid action argument."},
      {"outside the enum", {step(u"loot", u"o5", {{"lootMode", "some"}})}, "Invalid action argument."},
      {"required argument", {step(u"emote", u"", {{"durationMs", 5}})}, "Missing emote."},
      {"ground point without z", {step(u"go", u"o9")}, "The ground point is unavailable."},
      {"second step fails", {step(u"sit"), step(u"fetch", u"o1")}, "That is not a loose item."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE adds the case name to any failure inside the loop, since the messages alone
    // repeat across many cases.
    EXPECT_EQ(refusal(c.steps), c.message);
  }
  // A surface skips the presence check but not the area check.
  EXPECT_EQ(refusal({step(u"go", u"o4")}), "");
  // The context area differs from the snapshot's "crypt", so a targeted step is refused, while the
  // targetless sit on the next line still binds.
  EXPECT_EQ(refusal({step(u"go", u"o4")}, u"overworld"), "The player changed areas.");
  EXPECT_EQ(refusal({step(u"sit")}, u"overworld"), "");
}

TEST(StepBinder, BoundActions) {
  // The same present ids, area and world as refusal() uses, so any case in this table would return
  // "" there.
  const BindContext context{present, u"crypt", {}, &world};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* actions;
  } cases[] = {
      {"lone none", {step(u"none")}, "[]"},
      {"lone stop", {step(u"stop", u"-")}, R"([{"id":"dog_stop","targetId":"","arguments":{}}])"},
      {"bark at nothing", {step(u"bark", u"-")}, R"([{"id":"dog_bark","targetId":"","arguments":{}}])"},
      {"integers", {step(u"emote", u"", {{"emote", "happy"}, {"durationMs", 60000}, {"lookAtPlayer", false}})},
       R"([{"id":"dog_emote","targetId":"","arguments":{"emote":"happy","durationMs":60000,"lookAtPlayer":false}}])"},
      {"whole float", {step(u"emote", u"", {{"emote", "a"}, {"durationMs", 3.0}})},
       R"([{"id":"dog_emote","targetId":"","arguments":{"emote":"a","durationMs":3}}])"},
      {"ground point", {step(u"go", u"o4", {{"run", true}})},
       R"([{"id":"dog_go_to","targetId":"surface:floor","arguments":{"run":true,"targetX":1.0,"targetY":2.5,"targetZ":-3.0}}])"},
      {"surface without a ground action", {step(u"bark", u"o9")},
       R"([{"id":"dog_bark","targetId":"surface:mud","arguments":{}}])"},
      {"several", {step(u"fetch", u"o0"), step(u"loot", u"o6", {{"lootMode", "all"}}), step(u"use"), step(u"attack", u"o10")},
       R"([{"id":"dog_fetch","targetId":"ball","arguments":{}},{"id":"dog_loot","targetId":"troll","arguments":{"lootMode":"all"}},)"
       R"({"id":"dog_use","targetId":"","arguments":{}},{"id":"dog_attack","targetId":"bear","arguments":{}}])"},
      {"the player as target", {step(u"come"), step(u"guard", u"player")},
       R"([{"id":"dog_come_here","targetId":"","arguments":{}},{"id":"dog_guard","targetId":"player","arguments":{}}])"},
  };
  // Expected strings show the rules in numbers: the whole float 3.0 comes out as 3, and go on o4
  // appends targetX 1.0, targetY 2.5 and targetZ -3.0 from the surface position after the given
  // run argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = Json::array();
    // Each BoundAction is pushed into an ordered_json array, so its JSON form is what gets
    // compared.
    for (const BoundAction& action : bind_actions(c.steps, turn_snapshot(), context)) got.push_back(action);
    // Both sides are ordered_json dumps, so the key order of the bound action must match the
    // literal exactly, not just the values.
    EXPECT_EQ(got.dump(), Json::parse(c.actions).dump());
  }
}

TEST(StepBinder, TheWorldJudgesWhoIsAlive) {
  // A live world for the web game id; the second field is passed as null.
  GameWorld live({"pimlet_web", nullptr});
  // A full state message in the same area as the snapshot, in which the wolf is now dead and the
  // bear carries no isAlive flag.
  const Json state = Json::parse(R"({"gameId":"pimlet_web","full":true,"seq":1,"scene":{"cellId":"crypt"},
    "companion":{"id":"pimlet"},
    "actors":{"nearby":[{"id":"wolf","kind":"actor","isAlive":false},{"id":"bear","kind":"actor"}]},
    "objects":{"nearby":[{"id":"ball","kind":"item"}]}})");
  // The world must accept this state before bind_steps can consult it; ASSERT stops the test if it
  // does not.
  ASSERT_TRUE(live.update(state));
  const Snapshot snapshot = turn_snapshot();
  // The snapshot's wolf was alive; the world now says it is dead.
  EXPECT_THROW(bind_steps({step(u"warn", u"o1")}, snapshot, live), BindError);
  // The bear lacks isAlive in the world too, yet cover on o10 binds to one action.
  EXPECT_EQ(bind_steps({step(u"cover", u"o10")}, snapshot, live).size(), 1u);
  // Each step is checked against the world, and both a living-opponent step and a step on the ball
  // bind.
  EXPECT_EQ(bind_steps({step(u"chase", u"o10"), step(u"sniff", u"o0")}, snapshot, live).size(), 2u);
}

TEST(StepBinder, TheLayerReportsAPlainRuntimeError) {
  GameWorld live({"pimlet_web", nullptr});
  const Snapshot snapshot = turn_snapshot();
  try {
    // An unknown action name must come out as std::runtime_error with the binder's message; the
    // last argument is a spoken string.
    layer_bind({step(u"Sit")}, snapshot, live, u"sit");
    FAIL() << "bound";
  } catch (const BindError&) {
    FAIL() << "a binder error escaped";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown action.");
  }
  // layer_bind returns plain nlohmann::json, so this comparison is by value and key order does not
  // matter.
  const std::vector<nlohmann::json> actions = layer_bind({step(u"sit")}, snapshot, live, u"");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], nlohmann::json::parse(R"({"id":"dog_sit","targetId":"","arguments":{}})"));
}

}  // namespace
}  // namespace pimlet::game::actions
