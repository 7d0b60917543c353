#pragma once

// Choosing between entities by what the player said and recently did: candidates scored against the heard
// phrase, the one among the best that the player holds or pointed at lately, and an attack kept on a
// hostile that left the world a moment ago.

#include <optional>
#include <string_view>
#include <vector>

#include "game/world/planner_orderings.h"
#include "game/world/target_resolver.h"

namespace pimlet::game {

std::vector<ScoredCandidate> score_named_candidates(TargetResolver& resolver, const std::vector<const Json*>& nearby,
                                                    const std::vector<const Json*>& further,
                                                    std::u16string_view phrase);
std::optional<Json> held_referents(TargetResolver& resolver, std::u16string_view phrase,
                                   const std::vector<const Json*>& suitable);
// A resolution record, or JSON null.
Json recent_hostile_grace(TargetResolver& resolver, std::u16string_view id);

}  // namespace pimlet::game
