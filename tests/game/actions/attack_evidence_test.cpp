/*
 * Tests the helpers that decide whether a companion attack may go ahead and which target it takes.
 * Each test builds intents and worlds as JSON with the small builders below, runs one helper per
 * table row, and streams the row's label so that a failure names its case. The tests cover, in
 * turn: implicit target picking, player target evidence, the confidence gate for attacking a
 * neutral with its evidence record, reasons for objecting to ambiguous risky targets, and checks
 * for internal sources and named hints.
 */
#include "game/actions/attack_evidence.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Shared actors are a living hostile wolf, an armed bandit with a threat value, a neutral trader
// and a dead deer; the rows below mix them into nearby lists.
const Json wolf = {{"id", "wolf1"}, {"name", "Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"isAlive", true}};
const Json bandit = {{"id", "bandit1"}, {"name", "Bandit"}, {"kind", "actor"}, {"isHostile", true},
                     {"isArmed", true}, {"threat", 0.9}};
const Json trader = {{"id", "trader1"}, {"name", "Trader"}, {"kind", "actor"}, {"relation", "neutral"}};
const Json dead_deer = {{"id", "deer1"}, {"kind", "actor"}, {"isAlive", false}};

// Gives the player the id "player" and the companion the id "pimlet", the ids that rows below
// expect never to become targets; the nearby list goes under actors.nearby.
Json world_with(Json nearby, bool player_fighting = false) {
  return {{"player", {{"id", "player"}, {"isInCombat", player_fighting}}},
          {"companion", {{"id", "pimlet"}}},
          {"actors", {{"nearby", std::move(nearby)}}}};
}

// A null hint or source leaves that field out entirely rather than writing a JSON null.
Json command(const char* name, Json hint = nullptr, const char* source = nullptr) {
  Json intent = {{"intent", name}, {"kind", "command"}};
  if (!hint.is_null()) intent["targetHint"] = std::move(hint);
  if (source != nullptr) intent["source"] = source;
  return intent;
}

// Turns a returned pointer into text for comparison: "none" for no target, "?" for an entity
// without an id.
std::string id_of(const Json* entity) { return entity == nullptr ? "none" : entity->value("id", "?"); }

// Only a lone live hostile yields an implicit target, and only with no neutral bystander, look
// focus, internal source, named or pointing hint. The dead deer and the null entry in the first
// row are passed over. A plural hint while the player fights takes the bandit, the higher threat,
// but out of combat three hostiles give none.
TEST(AttackEvidence, ImplicitAttackTarget) {
  Json looking = world_with({wolf});
  looking["focus"] = {{"lookTarget", "tree"}};
  const Json them = {{"kind", "pronoun"}, {"text", "them"}};
  const Json player_in_list = {{"id", "player"}, {"kind", "actor"}, {"isHostile", true}};
  const struct {
    const char* what;
    const char* action;
    Json intent;
    Json world;
    const char* target;
  } cases[] = {
      {"one wolf, nobody else", "dog_attack", command("attack"), world_with({wolf, dead_deer, nullptr}), "wolf1"},
      {"a neutral trader too", "dog_attack", command("attack"), world_with({wolf, trader}), "none"},
      {"plural in combat: top threat", "dog_attack", command("attack", them), world_with({wolf, bandit}, true),
       "bandit1"},
      {"plural out of combat, three hostiles", "dog_attack", command("attack", them),
       world_with({wolf, bandit, Json{{"id", "wolf2"}, {"isHostile", true}}}), "none"},
      {"the player looks at something", "dog_attack", command("attack"), looking, "none"},
      {"autonomous source", "dog_attack", command("attack", nullptr, "Autonomous_idle"), world_with({wolf}), "none"},
      {"named entity hint", "dog_attack", command("attack", {{"kind", "entity"}, {"text", "bear"}}),
       world_with({wolf}), "none"},
      {"pointing hint", "dog_attack", command("attack", {{"strategy", "pointing"}}), world_with({wolf}), "none"},
      {"not an attack", "dog_chase", command("attack"), world_with({wolf}), "none"},
      {"not a command", "dog_attack", Json{{"intent", "attack"}, {"kind", "chat"}}, world_with({wolf}), "none"},
      {"the only hostile is the player", "dog_attack", command("attack"), world_with({player_in_list}), "none"},
      {"malformed world", "dog_attack", command("attack"), Json("world"), "none"},
  };
  for (const auto& c : cases) {
    // The helpers take action ids as UTF-16, so the row's text is converted first.
    const std::u16string action = js_text::to_utf16(c.action);
    EXPECT_EQ(id_of(implicit_attack_target(action, &c.intent, &c.world)), c.target) << c.what;
  }
}

// With the targetEntityId strategy, evidence is a named flag, a planner-selected flag, or a focus
// id equal to the target id ignoring case ("DEER1" against "Deer1"). An intent with no evidence
// object passes, but one whose evidence holds only other ids does not.
TEST(AttackEvidence, PlayerEvidence) {
  const Json target = {{"id", "Deer1"}};
  const struct {
    const char* what;
    Json intent;
    const char* strategy;
    bool evidence;
  } cases[] = {
      {"entity id, named", Json{{"playerTargetEvidence", {{"named", true}}}}, "targetEntityId", true},
      {"entity id, planner selected", Json{{"playerTargetEvidence", {{"plannerSelected", true}}}}, "targetEntityId",
       true},
      {"entity id, focus matches lowered", Json{{"playerTargetEvidence", {{"focusTargetId", "DEER1"}}}},
       "targetEntityId", true},
      {"entity id, other ids", Json{{"playerTargetEvidence", {{"named", false}, {"discourseTargetId", "x"}}}},
       "targetEntityId", false},
      {"entity id, no evidence object", Json::object(), "targetEntityId", true},
      {"nearby actors with hint text", Json{{"targetHint", {{"text", "deer"}}}}, "nearbyActors", true},
      {"nearby actors, no hint text", Json{{"targetHint", {{"text", " "}}}}, "nearbyActors", false},
      {"look surface", Json::object(), "lookSurface", true},
      {"unknown strategy", Json{{"targetHint", {{"text", "deer"}}}}, "guess", false},
  };
  for (const auto& c : cases) {
    // The target stays fixed while the strategy varies. nearbyActors needs non-blank hint text,
    // lookSurface needs nothing, and an unknown strategy fails.
    const Json resolution = {{"target", target}, {"strategy", c.strategy}};
    EXPECT_EQ(has_player_target_evidence(&c.intent, &resolution), c.evidence) << c.what;
  }
}

TEST(AttackEvidence, NeutralAttackAndEvidenceRecord) {
  const Json world = world_with({trader});
  const Json hinted = Json{{"intent", "attack"}, {"kind", "command"}, {"targetHint", {{"text", "trader"}}}};
  const Json wolf_target = wolf;
  const struct {
    const char* what;
    Json intent;
    Json target;
    Json strategy;
    Json confidence;
    bool allowed;
  } cases[] = {
      {"pointing at 0.75", command("attack"), trader, "pointing", 0.75, true},
      {"pointing at 0.74", command("attack"), trader, "pointing", 0.74, false},
      {"look surface at 0.99", command("attack"), trader, "lookSurface", 0.99, false},
      {"nearby entities at 0.68 with hint text", hinted, trader, "nearbyEntities", 0.68, true},
      {"confidence as text", command("attack"), trader, "pointing", "0.9", true},
      {"confidence not a number", command("attack"), trader, "pointing", "high", false},
      {"bite", command("bite"), trader, "pointing", 0.8, true},
      {"a hostile is no neutral", command("attack"), wolf_target, "pointing", 0.9, false},
      {"a dead actor", command("attack"), dead_deer, "pointing", 0.9, false},
      {"a barrel is no actor", command("attack"), Json{{"id", "barrel"}, {"kind", "object"}}, "pointing", 0.9, false},
      {"the companion", command("attack"), Json{{"id", "pimlet"}, {"kind", "actor"}}, "pointing", 0.9, false},
      {"memory source", command("attack", nullptr, "memory_item"), trader, "pointing", 0.9, false},
      {"another intent", command("sniff"), trader, "pointing", 0.9, false},
      {"no target", command("attack"), nullptr, "pointing", 0.9, false},
  };
  for (const auto& c : cases) {
    const Json resolution = {{"target", c.target}, {"strategy", c.strategy}, {"confidence", c.confidence}};
    EXPECT_EQ(neutral_attack_allowed(u"dog_attack", &c.intent, &resolution, &world), c.allowed) << c.what;
  }
  // A null resolution is refused.
  EXPECT_FALSE(neutral_attack_allowed(u"dog_attack", &cases[0].intent, nullptr, &world));
  const Json plain = command("attack");
  const Json resolution = {{"target", trader}, {"strategy", "pointing"}, {"confidence", 0.8}};
  // The same resolution that passes for dog_attack is refused under dog_chase.
  EXPECT_FALSE(neutral_attack_allowed(u"dog_chase", &plain, &resolution, &world));

  // The comparison is on the dumped text, so the record's key order and number formatting are part
  // of what is tested.
  EXPECT_EQ(attack_evidence(u"dog_attack", &plain, &resolution, &world).dump(),
            R"({"allowed":true,"intent":"attack","strategy":"pointing","confidence":0.8,)"
            R"("explicitTarget":true,"targetId":"trader1"})");
  const Json by_action = {{"action", "dog_attack"}, {"kind", "command"}};
  const Json by_ref = {{"target", {{"refId", "r7"}}}, {"confidence", "x"}};
  // An intent with no "intent" member reports its "action" value instead, and a missing strategy
  // dumps as empty text. Unparseable confidence becomes 0.0, and a target without an id reports
  // its refId. A null world still yields a full, disallowed record.
  EXPECT_EQ(attack_evidence(u"dog_attack", &by_action, &by_ref, nullptr).dump(),
            R"({"allowed":false,"intent":"dog_attack","strategy":"","confidence":0.0,)"
            R"("explicitTarget":false,"targetId":"r7"})");
}

// An empty reason means no objection. Fetch, eat, go_to and use object when the target is
// ambiguous or repaired below 0.68 confidence; a repair with no confidence counts as too low. An
// ambiguous eat among plants and fungi passes, and an ambiguous attack objects only when it is
// also a repair. Sit never objects.
TEST(AttackEvidence, RiskyTargetAmbiguity) {
  const Json berry = {{"id", "b1"}, {"kind", "plant"}};
  const Json mushroom = {{"id", "m1"}, {"tags", {"fungus"}}};
  const Json apple = {{"id", "a1"}, {"kind", "item"}};
  const struct {
    const char* what;
    const char* action;
    Json resolution;
    const char* reason;
  } cases[] = {
      {"ambiguous fetch", "dog_fetch", Json{{"ambiguous", true}, {"target", apple}}, "target ambiguous for risky command"},
      {"ambiguous eat among plants", "dog_eat",
       Json{{"ambiguous", 1}, {"target", berry}, {"candidates", {berry, mushroom, nullptr}}}, ""},
      {"ambiguous eat, an apple among them", "dog_eat",
       Json{{"ambiguous", true}, {"target", berry}, {"candidates", {berry, apple}}}, "target ambiguous for risky command"},
      {"ambiguous attack", "dog_attack", Json{{"ambiguous", true}}, ""},
      {"ambiguous repair", "dog_attack", Json{{"ambiguous", true}, {"repair", true}, {"confidence", 0.99}},
       "target repair ambiguous for risky command"},
      {"repaired go_to at 0.67", "dog_go_to", Json{{"repair", true}, {"confidence", 0.67}},
       "target repair confidence too low for risky command"},
      {"repaired go_to at 0.68", "dog_go_to", Json{{"repair", true}, {"confidence", 0.68}}, ""},
      {"repair without a confidence", "dog_use", Json{{"repair", true}},
       "target repair confidence too low for risky command"},
      {"not risky", "dog_sit", Json{{"repair", true}, {"confidence", 0.67}, {"ambiguous", true}}, ""},
      {"no resolution", "dog_fetch", nullptr, ""},
      {"resolution not an object", "dog_fetch", Json::array({1}), ""},
  };
  for (const auto& c : cases) {
    // A null row becomes a null pointer; an array resolution is passed as is and also gives no
    // reason.
    const Json* resolution = c.resolution.is_null() ? nullptr : &c.resolution;
    EXPECT_EQ(js_text::to_utf8(risky_target_ambiguity(c.action, resolution)), c.reason) << c.what;
  }
}

// Internal sources are matched by how they begin, ignoring case and leading spaces. A source that
// only contains such a word ("my_autonomous"), a player source and a null source are not internal.
TEST(AttackEvidence, SourcesAndNamedText) {
  const struct {
    Json source;
    bool internal;
  } sources[] = {{"active_plan_trigger", true}, {"ACTIVE_PLAN", true}, {"memory_item", true},
                 {"cognition", true},           {"player", false},     {" autonomous", true},
                 {"my_autonomous", false},      {nullptr, false}};
  for (const auto& c : sources) {
    const Json intent = {{"source", c.source}};
    EXPECT_EQ(is_internal_source(&intent), c.internal) << c.source.dump();
  }
  EXPECT_FALSE(is_internal_source(nullptr));

  // Role hint text comes back trimmed; a pronoun hint or a null intent gives empty text.
  const Json role = {{"targetHint", {{"kind", "role"}, {"text", " the merchant "}}}};
  const Json pronoun = {{"targetHint", {{"kind", "pronoun"}, {"text", "him"}}}};
  EXPECT_EQ(named_target_text(&role), u"the merchant");
  EXPECT_EQ(named_target_text(&pronoun), u"");
  EXPECT_EQ(named_target_text(nullptr), u"");
}

}  // namespace
}  // namespace pimlet::game
