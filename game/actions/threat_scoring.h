#pragma once

// Which nearby actors are hostile, which of them is the clearest threat, and whether an entity may be
// attacked at all: a numeric threat score, the live hostiles around the player, the top threat, and the
// small entity predicates they rest on. Pure reads of the planner's world JSON; entities are handed out as
// references into it, never copied.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct ThreatPick {
  // Valid while the world JSON lives.
  const Json* entity = nullptr;
  // The first truthy of "name" and "id", else "the threat".
  std::u16string name;
};

// 0 for an absent entity; fixed weights for threat, casting, ranged, armed, combat, sight and distance.
double score_threat(const Json* entity);
// Live hostiles of "actors"."nearby", in list order; prey only when fighting or threatening.
std::vector<const Json*> nearby_hostiles(const Json* world);
// Larger threat score first; an exact tie goes to the nearer one (no finite distance is infinitely far).
bool order_by_threat(const Json* x, const Json* y);
std::optional<ThreatPick> pick_top_threat(const Json* world);
bool is_live_hostile_target(const Json* entity, const Json* world);

bool is_actor_like(const Json* entity);
bool is_hostile_actor(const Json* entity);
bool is_plant_or_food(const Json* entity);
bool is_companion_entity(const Json* entity, const Json* world);
bool is_player_entity(const Json* entity, const Json* world);
// The first truthy of "id", "targetEntityId", "entityId", "refId", "name", lower-cased; empty for none.
std::u16string entity_identity_key(const Json* entity);
// A number clamped to [0, 1], or an object's "percent" read the same way (50 reads as 1), else the default.
double health_fraction(const Json* value, double fallback);

}  // namespace pimlet::game
