#pragma once

// The many words in which action results report how an action went, reduced to one status, and a failed
// action reduced to the condition under which it may be tried again.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// "started", "in_progress", "succeeded", "failed" or "cancelled".
std::string normalise_action_status(const nlohmann::ordered_json& result);
// "player_command_conflict", "crime_risk", "target_visible", "action_result_timeout", or empty.
std::string classify_action_failure(const nlohmann::ordered_json& result);

}  // namespace pimlet
