/*
 * Decides, from the intent, the target resolution and the planner's world JSON, whether a command
 * really came from the player, which hostile a bare attack command means, whether an actor that is
 * not hostile may be attacked, and whether a risky command's target is too uncertain. The fixed
 * strategy and action sets below feed all of these tests, and the inputs are only read.
 * implicit_attack_target and neutral_attack_allowed both require player_command first.
 * attack_evidence packs the allow decision together with the values it rested on.
 */
#include "game/actions/attack_evidence.h"

#include <array>
#include <cmath>

#include "game/actions/json_reads.h"
#include "game/actions/threat_scoring.h"
#include "game/commands/pronouns.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A missing or non-string member reads as empty text, so comparisons treat an absent field like
// one that does not match.
std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// Linear, exact and case-sensitive membership test over a small fixed set.
template <std::size_t N>
bool holds(const std::array<std::u16string_view, N>& set, std::u16string_view text) {
  for (std::u16string_view element : set) {
    if (element == text) return true;
  }
  return false;
}

// Strategies that count as player evidence in has_player_target_evidence. lookSurface and
// forwardTargets count here but are not direct strategies, so neutral_attack_allowed never accepts
// them.
constexpr std::array<std::u16string_view, 9> player_directed_strategies{
    u"targetEntityId", u"lookTarget",       u"lookSurface",         u"pointing",          u"handPointing",
    u"forwardTargets", u"discourseTarget", u"utteranceAntecedent", u"playerCombatTarget"};
constexpr std::array<std::u16string_view, 7> direct_strategies{
    u"targetEntityId",  u"lookTarget",          u"pointing",          u"handPointing",
    u"discourseTarget", u"utteranceAntecedent", u"playerCombatTarget"};
// Nearby and recent lists; these count as player evidence only when the hint carries text.
constexpr std::array<std::u16string_view, 3> list_strategies{u"nearbyActors", u"nearbyEntities", u"recentEntities"};
constexpr std::array<std::u16string_view, 10> risky_command_actions{
    u"dog_attack", u"dog_cover_player", u"dog_steal",   u"dog_drop",   u"dog_drop_object",
    u"dog_eat",    u"dog_fetch",        u"dog_pick_up", u"dog_go_to", u"dog_use"};
// A subset of the risky actions that are refused whenever the resolution is ambiguous. dog_attack,
// dog_cover_player, dog_pick_up and dog_go_to are risky but absent here, so ambiguity alone stops
// them only when it is a repair.
constexpr std::array<std::u16string_view, 6> ambiguity_refused_actions{
    u"dog_steal", u"dog_drop", u"dog_drop_object", u"dog_eat", u"dog_fetch", u"dog_use"};

// Minimum resolution confidence: direct strategies need 0.75, while list strategies and repaired
// resolutions need 0.68.
constexpr double direct_confidence = 0.75;
constexpr double list_confidence = 0.68;
constexpr double repair_confidence = 0.68;

// Only a dog_attack whose intent kind is "command" and whose source is not internal counts. A
// dog_attack with source "active_plan" is therefore rejected.
bool player_command(std::u16string_view action_id, const Json* intent) {
  return action_id == u"dog_attack" && text_of(js_text::member(intent, "kind")) == u"command" &&
         !is_internal_source(intent);
}

bool is_player_or_companion(const Json* entity, const Json* world) {
  return is_player_entity(entity, world) || is_companion_entity(entity, world);
}

// Combat is under way if the player, the companion or any of the given hostiles has isInCombat
// strictly true.
bool fight_under_way(const Json* world, const std::vector<const Json*>& hostiles) {
  if (js_text::is_true(js_text::member(js_text::member(world, "player"), "isInCombat"))) return true;
  if (js_text::is_true(js_text::member(js_text::member(world, "companion"), "isInCombat"))) return true;
  for (const Json* hostile : hostiles) {
    if (js_text::is_true(js_text::member(hostile, "isInCombat"))) return true;
  }
  return false;
}

}  // namespace

const js_text::Rule& internal_source_rule() {
  // The pattern is anchored at the start and tested on lower-cased text, so "memory_recall"
  // matches but "old_memory_" does not.
  static const js_text::Rule rule = js_text::Rule::from_js(
      u"^(active_plan|situated_offering|cognition|llm_memory|memory_|conversation_digest|autonomous)", false);
  return rule;
}

bool is_risky_command_action(std::u16string_view id) { return holds(risky_command_actions, id); }
bool is_ambiguity_refused_action(std::u16string_view id) { return holds(ambiguity_refused_actions, id); }
bool is_direct_strategy(std::u16string_view strategy) { return holds(direct_strategies, strategy); }
bool is_list_strategy(std::u16string_view strategy) { return holds(list_strategies, strategy); }

bool is_internal_source(const Json* intent) {
  return internal_source_rule().test(js_text::lower(text_of(js_text::member(intent, "source"))));
}

// A hint that points, looks, names a held item, an entity or a role, or a look focus in the world,
// means the target is chosen elsewhere, so these return null.
const Json* implicit_attack_target(std::u16string_view action_id, const Json* intent, const Json* world) {
  if (!player_command(action_id, intent)) return nullptr;
  const Json* hint = js_text::member(intent, "targetHint");
  const std::u16string hint_strategy = text_of(js_text::member(hint, "strategy"));
  const std::u16string hint_kind = text_of(js_text::member(hint, "kind"));
  if (hint_strategy == u"pointing" || hint_strategy == u"lookTarget" || hint_strategy == u"heldItem" ||
      hint_strategy == u"leftHeldItem" || hint_strategy == u"rightHeldItem" || hint_kind == u"entity" ||
      hint_kind == u"role") {
    return nullptr;
  }
  if (js_text::truthy(js_text::member(js_text::member(world, "focus"), "lookTarget"))) return nullptr;
  const std::vector<const Json*> hostiles = nearby_hostiles(world);
  bool plural = false;
  // Only a pronoun hint can make the request plural.
  if (hint_kind == u"pronoun") {
    const Json info = pronoun_info(hint != nullptr ? *hint : Json::object());
    plural = text_of(js_text::member(&info, "number")) == u"plural";
  }
  // A plural request during a fight goes to the top-scored threat, unless that threat is the
  // player or the companion.
  if (plural && fight_under_way(world, hostiles)) {
    const std::optional<ThreatPick> top = pick_top_threat(world);
    if (!top || top->entity == nullptr || is_player_or_companion(top->entity, world)) return nullptr;
    return top->entity;
  }
  // Otherwise there must be exactly one nearby hostile, and exactly one live nearby actor other
  // than the player and companion. One hostile plus a living bystander gives null.
  if (hostiles.size() != 1) return nullptr;
  const Json* hostile = hostiles.front();
  if (is_player_or_companion(hostile, world)) return nullptr;
  int live = 0;
  for (const Json& actor : js_text::as_array(js_text::member(js_text::member(world, "actors"), "nearby"))) {
    // An actor counts as live unless isAlive is strictly false, so a missing isAlive counts as
    // alive.
    if (!js_text::truthy(&actor) || js_text::is_false(js_text::member(&actor, "isAlive"))) continue;
    if (is_player_or_companion(&actor, world)) continue;
    ++live;
  }
  return live == 1 ? hostile : nullptr;
}

// For targetEntityId with an evidence object, the target passes if it is named or
// planner-selected, or if its identity key equals the lower-cased focus or discourse target id.
// Without that object, targetEntityId passes as a player-directed strategy. List strategies pass
// only when the hint has text.
bool has_player_target_evidence(const Json* intent, const Json* resolution) {
  const std::u16string strategy = text_of(js_text::member(resolution, "strategy"));
  const Json* evidence = js_text::member(intent, "playerTargetEvidence");
  if (strategy == u"targetEntityId" && js_text::is_object(evidence)) {
    if (js_text::is_true(js_text::member(evidence, "named"))) return true;
    if (js_text::is_true(js_text::member(evidence, "plannerSelected"))) return true;
    const std::u16string key = entity_identity_key(js_text::member(resolution, "target"));
    // An empty key could equal an empty id field, so it is rejected before the comparison.
    if (key.empty()) return false;
    return js_text::lower(text_of(js_text::member(evidence, "focusTargetId"))) == key ||
           js_text::lower(text_of(js_text::member(evidence, "discourseTargetId"))) == key;
  }
  if (holds(player_directed_strategies, strategy)) return true;
  return !text_of(js_text::member(js_text::member(intent, "targetHint"), "text")).empty() &&
         holds(list_strategies, strategy);
}

// Allows an attack on a living, non-hostile actor that is neither player nor companion. The player
// must have commanded it with an attack or bite intent, or with the dog_attack action, and player
// evidence must back the target. Confidence is then checked per strategy: "pointing" at 0.7 fails
// because it needs 0.75, while "nearbyActors" at 0.7 with hint text passes because it needs 0.68.
bool neutral_attack_allowed(std::u16string_view action_id, const Json* intent, const Json* resolution,
                            const Json* world) {
  if (!player_command(action_id, intent)) return false;
  const std::u16string name = text_of(js_text::member(intent, "intent"));
  if (name != u"attack" && name != u"bite" && text_of(js_text::member(intent, "action")) != u"dog_attack") {
    return false;
  }
  const Json* target = js_text::member(resolution, "target");
  if (!js_text::truthy(target)) return false;
  if (!is_actor_like(target) || js_text::is_false(js_text::member(target, "isAlive")) ||
      is_hostile_actor(target) || is_player_or_companion(target, world) ||
      !has_player_target_evidence(intent, resolution)) {
    return false;
  }
  // A missing confidence reads as 0 and so fails both thresholds.
  const double confidence = json_number_or(js_text::member(resolution, "confidence"), 0);
  const std::u16string strategy = text_of(js_text::member(resolution, "strategy"));
  if (holds(direct_strategies, strategy)) return confidence >= direct_confidence;
  return confidence >= list_confidence && holds(list_strategies, strategy);
}

// In the report, intent takes the first truthy of the intent name or the action, and targetId
// takes the first truthy of id or refId.
Json attack_evidence(std::u16string_view action_id, const Json* intent, const Json* resolution, const Json* world) {
  const Json* target = js_text::member(resolution, "target");
  Json evidence = Json::object();
  evidence["allowed"] = neutral_attack_allowed(action_id, intent, resolution, world);
  evidence["intent"] = js_text::to_utf8(text_of(
      js_text::first_truthy({js_text::member(intent, "intent"), js_text::member(intent, "action")})));
  evidence["strategy"] = js_text::to_utf8(text_of(js_text::member(resolution, "strategy")));
  evidence["confidence"] = json_number_or(js_text::member(resolution, "confidence"), 0);
  evidence["explicitTarget"] = has_player_target_evidence(intent, resolution);
  evidence["targetId"] = js_text::to_utf8(text_of(
      js_text::first_truthy({js_text::member(target, "id"), js_text::member(target, "refId")})));
  return evidence;
}

// Only entity or role hints name a target; pronoun and other hints give empty text.
std::u16string named_target_text(const Json* intent) {
  const Json* hint = js_text::member(intent, "targetHint");
  const std::u16string kind = text_of(js_text::member(hint, "kind"));
  return kind == u"entity" || kind == u"role" ? text_of(js_text::member(hint, "text")) : std::u16string();
}

// The resolved target must be plant or food, and so must every truthy candidate; falsy candidates
// are skipped.
bool all_candidates_plant_like(const Json* resolution) {
  if (!is_plant_or_food(js_text::member(resolution, "target"))) return false;
  for (const Json& candidate : js_text::as_array(js_text::member(resolution, "candidates"))) {
    if (js_text::truthy(&candidate) && !is_plant_or_food(&candidate)) return false;
  }
  return true;
}

// Objections are checked in this order: an ambiguous repair; ambiguity on a refused action, except
// eating when every candidate is plant-like; then a repair whose confidence is not finite or is
// below 0.68. A non-ambiguous repair for dog_go_to at 0.6 gives the low-confidence text. Non-risky
// actions and null resolutions give empty text.
std::u16string risky_target_ambiguity(std::string_view action_id, const Json* resolution) {
  const std::u16string id = js_text::to_utf16(action_id);
  if (!is_risky_command_action(id) || resolution == nullptr || resolution->is_null()) return {};
  const bool repair = js_text::truthy(js_text::member(resolution, "repair"));
  if (js_text::truthy(js_text::member(resolution, "ambiguous"))) {
    if (repair) return u"target repair ambiguous for risky command";
    if (id == u"dog_eat" && all_candidates_plant_like(resolution)) return {};
    if (is_ambiguity_refused_action(id)) return u"target ambiguous for risky command";
  }
  if (repair) {
    const double confidence = js_text::value_to_number(js_text::member(resolution, "confidence"));
    // A confidence that is not a finite number is refused just like a low one.
    if (!std::isfinite(confidence) || confidence < repair_confidence) {
      return u"target repair confidence too low for risky command";
    }
  }
  return {};
}

}  // namespace pimlet::game
