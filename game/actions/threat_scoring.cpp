/*
 * Ranks nearby hostile actors and decides whether an entity is a live hostile that may be
 * targeted. nearby_hostiles filters the world's "actors"."nearby" list, and pick_top_threat sorts
 * that list with order_by_threat, which compares score_threat results. The identity helpers keep
 * the companion and the player out of the targets. Entities are handled as pointers into the world
 * JSON.
 */
#include "game/actions/threat_scoring.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "game/world/planner_orderings.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

bool has_any_tag(const Json* entity, std::initializer_list<std::u16string_view> tags) {
  return std::any_of(tags.begin(), tags.end(), [&](std::u16string_view tag) { return entity_has_tag(entity, tag); });
}

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
bool truthy_member(const Json* entity, const char* name) { return js_text::truthy(member(entity, name)); }
std::u16string text(const Json* value) { return js_text::string_or(value, u""); }

// Clamps threat and health values to [0, 1].
double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

double score_threat(const Json* entity) {
  if (entity == nullptr) return 0;
  // A missing or non-finite threat counts as 0, and the rest is clamped, so a threat of 5 adds the
  // same 2.5 as a threat of 1.
  double t = js_text::value_to_number(member(entity, "threat"));
  if (!std::isfinite(t)) t = 0;
  const double c = clamp_unit(t);
  // For example, a threat of 0.6 gives 1.5. A casting archer adds 3 and 1.6, and a distance of 100
  // adds 0.8, for 6.9 in all.
  double score = 2.5 * c;
  if (truthy_member(entity, "isCasting") || truthy_member(entity, "isSpellcaster") ||
      has_any_tag(entity, {u"spellcaster", u"casting", u"mage", u"wizard", u"sorcerer", u"necromancer"})) {
    score += 3;
  }
  if (has_any_tag(entity, {u"archer", u"ranged", u"bow", u"marksman"})) score += 1.6;
  if (truthy_member(entity, "isWeaponDrawn") || has_any_tag(entity, {u"armed", u"melee", u"warrior", u"bandit"})) {
    score += 0.5;
  }
  if (truthy_member(entity, "isInCombat")) score += 0.5;
  if (truthy_member(entity, "lineOfSight")) score += 0.25;
  const double d = js_text::value_to_number(member(entity, "distance"));
  if (std::isfinite(d)) {
    // Distances up to 120 add 0.8, up to 300 add 0.4, and up to 600 add 0.2; anything farther, or
    // an unknown distance, adds nothing.
    if (d <= 120) {
      score += 0.8;
    } else if (d <= 300) {
      score += 0.4;
    } else if (d <= 600) {
      score += 0.2;
    }
  }
  // Calm prey with a threat of 0.1 or less loses 1.5, which can make the score negative.
  if (entity_has_tag(entity, u"prey") && !js_text::is_true(member(entity, "isInCombat")) && c <= 0.1) score -= 1.5;
  return score;
}

std::vector<const Json*> nearby_hostiles(const Json* world) {
  std::vector<const Json*> hostiles;
  for (const Json& actor : js_text::as_array(member(member(world, "actors"), "nearby"))) {
    // Only an explicit isAlive false removes an entry, so a missing flag counts as alive.
    if (!js_text::truthy(&actor) || js_text::is_false(member(&actor, "isAlive"))) continue;
    const bool hostile = js_text::is_true(member(&actor, "isHostile")) || entity_has_tag(&actor, u"hostile") ||
                         entity_has_tag(&actor, u"enemy") || lowered_text(member(&actor, "relation")) == u"hostile";
    if (!hostile) continue;
    // Hostile prey is kept only when it is in combat or its threat converts to a number above
    // zero.
    if (entity_has_tag(&actor, u"prey") && !js_text::is_true(member(&actor, "isInCombat")) &&
        !(js_text::value_to_number(member(&actor, "threat")) > 0)) {
      continue;
    }
    hostiles.push_back(&actor);
  }
  return hostiles;
}

bool order_by_threat(const Json* x, const Json* y) {
  const double a = score_threat(x);
  const double b = score_threat(y);
  if (a > b) return true;
  if (a < b) return false;
  return finite_distance(x) < finite_distance(y);
}

std::optional<ThreatPick> pick_top_threat(const Json* world) {
  std::vector<const Json*> hostiles = nearby_hostiles(world);
  if (hostiles.empty()) return std::nullopt;
  // stable_sort keeps list order among actors that tie on both score and distance.
  std::stable_sort(hostiles.begin(), hostiles.end(), order_by_threat);
  const Json* top = hostiles.front();
  std::u16string name = text(js_text::first_truthy({member(top, "name"), member(top, "id")}));
  if (name.empty()) name = u"the threat";
  return ThreatPick{top, std::move(name)};
}

bool is_actor_like(const Json* entity) {
  return text(member(entity, "kind")) == u"actor" || entity_has_tag(entity, u"actor") || entity_has_tag(entity, u"npc");
}

bool is_hostile_actor(const Json* entity) {
  return entity_has_tag(entity, u"enemy") || entity_has_tag(entity, u"hostile") ||
         text(member(entity, "relation")) == u"hostile" || js_text::is_true(member(entity, "isHostile"));
}

bool is_live_hostile_target(const Json* entity, const Json* world) {
  if (!js_text::truthy(entity)) return false;
  if (!is_actor_like(entity) && !entity_has_tag(entity, u"creature")) return false;
  if (!is_hostile_actor(entity)) return false;
  // The checks run in order: the entity must be actor-like or a creature, and must show hostility.
  // Anything marked as a corpse or dead is then excluded, and finally so are the companion and the
  // player.
  if (lowered_text(member(entity, "kind")) == u"corpse") return false;
  if (js_text::is_false(member(entity, "isAlive"))) return false;
  if (entity_has_tag(entity, u"corpse") || entity_has_tag(entity, u"dead")) return false;
  return !is_companion_entity(entity, world) && !is_player_entity(entity, world);
}

std::u16string entity_identity_key(const Json* entity) {
  const Json* id = js_text::first_truthy({member(entity, "id"), member(entity, "targetEntityId"),
                                          member(entity, "entityId"), member(entity, "refId"), member(entity, "name")});
  return js_text::lower(text(id));
}

bool is_companion_entity(const Json* entity, const Json* world) {
  const std::u16string key = entity_identity_key(entity);
  const std::u16string companion = entity_identity_key(member(world, "companion"));
  // Identity keys count only when both are non-empty. Separately, any entity named "pimlet" in any
  // letter case counts as the companion.
  if (!key.empty() && !companion.empty() && key == companion) return true;
  return lowered_text(member(entity, "name")) == u"pimlet";
}

bool is_player_entity(const Json* entity, const Json* world) {
  if (!js_text::truthy(entity)) return false;
  // A player relation or tag decides at once; otherwise the identity keys are compared in the same
  // way as for the companion.
  if (lowered_text(member(entity, "relation")) == u"player" || entity_has_tag(entity, u"player")) return true;
  const std::u16string key = entity_identity_key(entity);
  const std::u16string player = entity_identity_key(member(world, "player"));
  return !key.empty() && !player.empty() && key == player;
}

bool is_plant_or_food(const Json* entity) {
  // Actor-like entities are never plants or food, whatever their tags.
  if (!js_text::truthy(entity) || is_actor_like(entity)) return false;
  if (text(member(entity, "kind")) == u"plant" || has_any_tag(entity, {u"plant", u"flora", u"ingredient"})) return true;
  return has_any_tag(entity, {u"food", u"edible", u"ingredient", u"fungus"});
}

double health_fraction(const Json* value, double fallback) {
  if (value == nullptr) return fallback;
  // A bare number is clamped, so 1.4 reads as 1. A "percent" that is not a number gives the
  // fallback.
  if (value->is_number()) return clamp_unit(value->get<double>());
  const Json* percent = js_text::find_member(value, "percent");
  if (percent != nullptr && percent->is_number()) return clamp_unit(percent->get<double>());
  return fallback;
}

}  // namespace pimlet::game
