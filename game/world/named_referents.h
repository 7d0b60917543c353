#pragma once

// Special answers of the target resolver: whether an entity suits the intent at all, the one entity the
// player's words name, the nearest readable item, and the player's combat target (made up from the
// player's combat fields when the world does not list it).

#include <vector>

#include "game/world/target_resolver.h"

namespace pimlet::game {

bool target_fits_intent(const Json* entity, const Json* intent);
// The single candidate whose name or tags hold a word (3 letters or more) of the utterance, else null.
const Json* named_mention(TargetResolver& resolver, const Json* intent, const std::vector<const Json*>& extra);
const Json* closest_readable(TargetResolver& resolver, const std::vector<const Json*>& extra);
const Json* player_combat_target(TargetResolver& resolver);

}  // namespace pimlet::game
