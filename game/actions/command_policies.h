#pragma once

// Whether the companion refuses a planned command: out of temperament, by the rules of the action's
// "refusalPolicy", or because the target lies farther from the player than the action's distance limits
// allow. A refusal is the insertion-ordered object {"reason", "risk", "severity", "policy"}; no refusal is
// JSON null. Missing or mistyped members never raise an error: they make a policy not apply.

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// The standing temperament every rule is judged against: this layer sees no emotion or bond state.
constexpr double standing_emotion_intensity = 0;
constexpr double standing_obedience = 0.72;
constexpr double standing_affinity = 0.5;
constexpr double standing_trust = 0.5;

// entry: the catalogue action entry; target: the resolved target entity. Either may be null.
Json check_refusal_policy(const Json* entry, const Json* target);
Json check_command_distance(const Json* entry, const Json* target);
// The temperament refusal, else the distance refusal; null for an absent entry.
Json check_command_policies(const Json* entry, const Json* target);

}  // namespace pimlet::game
