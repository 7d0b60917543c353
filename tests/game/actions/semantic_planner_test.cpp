#include "game/actions/semantic_planner.h"

#include <string>

#include <gtest/gtest.h>

#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

struct Planned {
  std::string action_id;
  std::string reason;
  bool blocked;
  std::string target;  // the resolution's target id, "-" for none
  std::string strategy;
  std::size_t steps;
};

Planned plan(const char* intent, const std::string& world, const ActionCatalog& catalog = actions::action_catalog()) {
  WorldView view = build_world_view(Json::parse(world), 100000);
  const ActionDecision decision = plan_semantic_action(Json::parse(intent), view, catalog);
  const Json* target = js_text::member(&decision.target, "target");
  return {decision.action_id,
          js_text::to_utf8(decision.reason),
          decision.needs_clarification,
          js_text::truthy(target) ? js_text::to_utf8(js_text::string_or(js_text::member(target, "id"), u"?")) : "-",
          js_text::to_utf8(js_text::string_or(js_text::member(&decision.target, "strategy"), u"")),
          decision.steps.size()};
}

std::string world_with(const char* companion_health, const char* player_health, const char* actors,
                       const char* player_extra = "") {
  return std::string(R"({"companion":{"id":"pimlet","health":)") + companion_health + R"(},"player":{"id":"player","health":)" +
         player_health + player_extra + R"(},"actors":{"nearby":[)" + actors + R"(]},
         "objects":{"nearby":[{"id":"barrel1","name":"Barrel","kind":"item","distance":3,
           "position":{"x":1,"y":2,"z":0}}]}})";
}

constexpr const char* wolf =
    R"({"id":"wolf1","name":"Wolf","kind":"actor","tags":["enemy"],"isAlive":true,"distance":8,"position":{"x":5,"y":5,"z":0}})";

TEST(SemanticPlanner, Protect) {
  const struct {
    const char* what;
    const char* companion;
    const char* player;
    const char* actors;
    const char* action_id;
    const char* target;
    const char* strategy;
    const char* reason;
  } cases[] = {
      {"wounded dog", "0.3", "1", wolf, "dog_come_here", "-", "self_preservation", "wounded dog falling back from Wolf"},
      {"wounded player", "1", "0.4", wolf, "dog_cover_player", "wolf1", "nearbyActors",
       "covering the wounded player from Wolf"},
      {"player at one half", "1", "0.5", wolf, "dog_attack", "wolf1", "nearbyActors", "protecting the player from Wolf"},
      {"percent 20 reads as whole", R"({"percent":20})", "0.5", wolf, "dog_attack", "wolf1", "nearbyActors",
       "protecting the player from Wolf"},
  };
  for (const auto& c : cases) {
    const Planned planned = plan(R"({"intent":"protect","kind":"command"})", world_with(c.companion, c.player, c.actors));
    EXPECT_EQ(planned.action_id, c.action_id) << c.what;
    EXPECT_EQ(planned.target, c.target) << c.what;
    EXPECT_EQ(planned.strategy, c.strategy) << c.what;
    EXPECT_EQ(planned.reason, c.reason) << c.what;
    EXPECT_EQ(planned.steps, 1u) << c.what << " " << planned.reason;
  }

  // Without a protect entry nothing is chosen and nothing is asked.
  const ActionCatalog small = Json::parse(R"({"actions":[{"id":"dog_come_here","semantic":"come_here"}]})");
  const Planned calm = plan(R"({"intent":"protect","kind":"command"})", world_with("1", "1", ""), small);
  EXPECT_EQ(calm.reason, "no live threat in sight; reassure the player");
  EXPECT_EQ(calm.action_id, "");
  EXPECT_FALSE(calm.blocked);
  EXPECT_EQ(calm.steps, 0u);
}

TEST(SemanticPlanner, ChoicesAndBlocks) {
  const std::string trader = R"({"id":"trader1","name":"Trader","kind":"actor","relation":"neutral","distance":4})";
  const std::string bandit =
      R"({"id":"bandit1","name":"Bandit","kind":"actor","tags":["enemy"],"isAlive":true,"distance":20})";
  const struct {
    const char* what;
    const char* intent;
    std::string world;
    const char* action_id;
    const char* reason;  // empty: not checked
    bool blocked;
    const char* strategy;  // empty: not checked
  } cases[] = {
      {"engage at a neutral", R"({"intent":"engage","kind":"command","targetHint":{"targetId":"trader1"}})",
       world_with("1", "1", trader.c_str()), "", "engage target could not be classified", true, ""},
      {"chase at a barrel", R"({"intent":"chase","kind":"command","targetHint":{"targetId":"barrel1"}})",
       world_with("1", "1", ""), "dog_go_to", "", false, ""},
      {"bare attack while the player fights", R"({"intent":"attack","kind":"command"})",
       world_with("1", "1", (bandit + "," + wolf).c_str(), R"(,"combatTargetEntityId":"bandit1")"), "dog_attack",
       "attacking Bandit, the clearest live threat", false, "attackTargetRecovery"},
      {"the combat target is dead: the one live hostile",  R"({"intent":"attack","kind":"command"})",
       world_with("1", "1", R"({"id":"bandit1","name":"Bandit","kind":"actor","tags":["enemy"],"isAlive":false},)"
                            R"({"id":"wolf1","name":"Wolf","kind":"actor","tags":["enemy"],"isAlive":true})",
                  R"(,"combatTargetEntityId":"bandit1")"),
       "dog_attack", "attacking Wolf, the clearest live threat", false, "attackTargetRecovery"},
      {"ambiguous fetch", R"({"intent":"fetch","kind":"command","targetHint":{"kind":"entity","text":"apple"}})",
       R"({"companion":{"id":"pimlet"},"player":{"id":"player"},"objects":{"nearby":[
         {"id":"apple1","name":"Apple","kind":"item","distance":3},{"id":"apple2","name":"Apple","kind":"item","distance":3}]}})",
       "dog_fetch", "target ambiguous for risky command", true, ""},
      {"autonomous attack gets no recovery", R"({"intent":"attack","kind":"command","source":"autonomous_idle"})",
       world_with("1", "1", (bandit + "," + wolf).c_str(), R"(,"combatTargetEntityId":"bandit1")"), "dog_attack",
       "target required but unresolved", true, ""},
      {"unknown action text", R"({"action":"dog_fly","kind":"command"})", world_with("1", "1", ""), "dog_fly",
       "unknown_action", false, ""},
      {"malformed intent members: an object action reads as its text", R"({"intent":["x"],"kind":7,"action":{},"targetHint":"wolf"})",
       world_with("1", "1", wolf), "[object Object]", "unknown_action", false, ""},
  };
  for (const auto& c : cases) {
    const Planned planned = plan(c.intent, c.world);
    EXPECT_EQ(planned.action_id, c.action_id) << c.what;
    if (*c.reason != '\0') {
      EXPECT_EQ(planned.reason, c.reason) << c.what;
    }
    EXPECT_EQ(planned.blocked, c.blocked) << c.what << " " << planned.reason;
    if (*c.strategy != '\0') {
      EXPECT_EQ(planned.strategy, c.strategy) << c.what;
    }
  }
}

TEST(SemanticPlanner, MalformedCatalogue) {
  const ActionCatalog broken = Json::parse(R"({"actions":[7, {"id":["dog_attack"],"semantic":"attack",
    "parameters":"targetId","preconditions":{"a":1}}, null]})");
  const Planned planned = plan(R"({"intent":"attack","kind":"command"})", world_with("1", "1", wolf), broken);
  EXPECT_EQ(planned.action_id, "dog_attack");  // String(["dog_attack"])
  EXPECT_EQ(planned.steps, 1u) << planned.reason;
  const Planned none = plan(R"({"intent":"attack","kind":"command"})", world_with("1", "1", wolf), Json("x"));
  EXPECT_EQ(none.action_id, "");
  EXPECT_EQ(none.steps, 0u);
}

TEST(SemanticPlanner, PolicyRefusalSkipsValidation) {
  const std::string world = world_with(
      "1", "1", R"({"id":"pup1","name":"Pup","kind":"actor","tags":["enemy","pet"],"isAlive":true,"distance":3})");
  WorldView view = build_world_view(Json::parse(world), 100000);
  const ActionDecision decision = plan_semantic_action(
      Json::parse(R"({"intent":"attack","kind":"command","targetHint":{"targetId":"pup1"}})"), view,
      actions::action_catalog());
  EXPECT_EQ(decision.action_id, "dog_attack");
  EXPECT_FALSE(decision.policy.is_null());
  EXPECT_TRUE(decision.validation.is_null());
  EXPECT_TRUE(decision.steps.empty());
}

TEST(SemanticPlanner, SetResolvedTarget) {
  Json resolution = "not an object";
  const Json wolf_entity = Json::parse(wolf);
  set_resolved_target(resolution, &wolf_entity, "nearbyActors", 0.9);
  EXPECT_EQ(resolution["target"], wolf_entity);
  set_resolved_target(resolution, nullptr, "self_preservation", 0.9);
  EXPECT_EQ(resolution.dump(), R"({"target":null,"strategy":"self_preservation","confidence":0.9})");
}

}  // namespace
}  // namespace pimlet::game
