#pragma once

// The strategies of TargetResolver::resolve, one per way a target hint asks to find its referent. Each
// writes a resolution record; only the deictic ladder may find nothing and hand over to the later ones.

#include <optional>

#include "game/world/target_resolver.h"

namespace pimlet::game {

// The fields of the intent every strategy reads.
struct ResolveInput {
  const Json* intent = nullptr;
  const Json* hint = nullptr;  // never null: an empty object stands for a missing hint
  std::u16string kind;         // lowered
  std::u16string strategy;     // as given
};

Json attack_ladder(TargetResolver& resolver, const ResolveInput& in);
Json look_target_strategy(TargetResolver& resolver, const ResolveInput& in);
Json pointing_strategy(TargetResolver& resolver, const ResolveInput& in);
std::optional<Json> deictic_ladder(TargetResolver& resolver, const ResolveInput& in);
Json held_item_strategy(TargetResolver& resolver, const ResolveInput& in);
Json hand_item_strategy(TargetResolver& resolver, const ResolveInput& in);
Json discourse_referent(TargetResolver& resolver, const ResolveInput& in);
Json quest_knowledge(TargetResolver& resolver);
Json named_entities(TargetResolver& resolver, const ResolveInput& in);
Json named_actors(TargetResolver& resolver, const ResolveInput& in);

// The live look target: the surface owner of the live merge of focus.lookTarget, unless it is the companion.
const Json* live_look_target(TargetResolver& resolver);

}  // namespace pimlet::game
