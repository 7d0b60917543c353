#pragma once

// What has the player's or the companion's attention, read from the planner world JSON: who the companion
// and the player are, the live version of a referenced entity, the entity behind a surface id, the
// player's pointing, the items in the player's hands, and every entity currently attended to, in order.

#include <optional>
#include <string>
#include <vector>

#include "game/world/target_resolver.h"

namespace pimlet::game {

struct PointingRead {
  // The record carries an object "target" or "surface".
  bool structured = false;
  const Json* entity = nullptr;  // never the companion
  const Json* surface = nullptr;
  double confidence = 0.6;
};

// The text of "refId" lowered when not empty, else the lowered part of the "id" text after its last ':'.
std::u16string suffix_key(const Json* entity);
bool is_surface_entity(const Json* entity);
// actors.nearby, actors.recentAttackers, objects.nearby, crime.nearbyGuards, element by element.
std::vector<const Json*> live_list_entries(const TargetResolver& resolver);

bool is_companion_entity(const TargetResolver& resolver, const Json* entity);
bool is_player_entity(const TargetResolver& resolver, const Json* entity);
bool is_other_living_actor(const TargetResolver& resolver, const Json* entity);
const Json* merge_live_record(TargetResolver& resolver, const Json* entity);
const Json* surface_owner(const TargetResolver& resolver, const Json* entity);
std::optional<PointingRead> read_pointing(TargetResolver& resolver, const Json* pointing);
std::vector<const Json*> grabbed_items(const TargetResolver& resolver);
std::vector<const Json*> attention_candidates(TargetResolver& resolver);

}  // namespace pimlet::game
