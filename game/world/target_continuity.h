#pragma once

// Two repairs of a target that is already named: a surface id replaced by the entity it belongs to (or,
// for an item command, a matching item nearby), and a stale or remembered target matched to the live
// entities that are the same thing under another id form or of the same base form.

#include <string>
#include <vector>

#include "game/world/target_resolver.h"

namespace pimlet::game {

struct IdentityReplacements {
  std::vector<const Json*> replacements;
  // "identity_alias", "same_base_form", or empty when there is no replacement.
  std::u16string evidence;
};

Json& surface_repair(TargetResolver& resolver, Json& record, const Json* target, const std::vector<const Json*>& extra,
                     const Json* intent);
IdentityReplacements& identity_continuity(TargetResolver& resolver, IdentityReplacements& result, const Json* stale,
                                          const Json* intent);

}  // namespace pimlet::game
