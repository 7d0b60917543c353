#pragma once

// Before the planner commits to a command: whether the command came from the player at all, which hostile a
// bare "attack" means, whether the target rests on the player's own pointing, looking or words strongly
// enough to attack an actor that is not hostile, and whether a risky command's target is too uncertain to
// act on. Pure reads of the intent, the target resolution and the planner's world JSON.

#include <string>
#include <string_view>

#include "text/js_json.h"
#include "text/js_rule.h"

namespace pimlet::game {

using Json = js_text::Json;

// Sources the system produced itself: plans, offerings, cognition, memory, digests, autonomous behaviour.
const js_text::Rule& internal_source_rule();
bool is_risky_command_action(std::u16string_view id);
bool is_ambiguity_refused_action(std::u16string_view id);
// Strategies where the player's own pointing, looking or words chose the target, and the nearby lists.
bool is_direct_strategy(std::u16string_view strategy);
bool is_list_strategy(std::u16string_view strategy);

bool is_internal_source(const Json* intent);
// A reference into the world, or null.
const Json* implicit_attack_target(std::u16string_view action_id, const Json* intent, const Json* world);
bool has_player_target_evidence(const Json* intent, const Json* resolution);
bool neutral_attack_allowed(std::u16string_view action_id, const Json* intent, const Json* resolution,
                            const Json* world);
// {"allowed", "intent", "strategy", "confidence", "explicitTarget", "targetId"}.
Json attack_evidence(std::u16string_view action_id, const Json* intent, const Json* resolution, const Json* world);
std::u16string named_target_text(const Json* intent);
bool all_candidates_plant_like(const Json* resolution);
// The objection to acting on the resolved target, or empty.
std::u16string risky_target_ambiguity(std::string_view action_id, const Json* resolution);

}  // namespace pimlet::game
