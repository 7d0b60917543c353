#pragma once

// The Animal Control robots of the office state ("officers") and how a spoken robot word resolves to
// their ids.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game::office {

// Nearby: "nearby" is the JSON boolean true, or Number("distance") is at most 6 metres.
bool is_nearby_officer(const nlohmann::ordered_json& officer);

// word is "nearby", "robot", "patrol", "inspector" or a robot id, compared exactly. Nothing when the
// word settles on no robot; "nearby" with robots on the floor but none close gives an empty list.
std::optional<std::vector<std::string>> find_robots(std::string_view word, const nlohmann::ordered_json& office_state);

std::vector<std::string> robot_ids(const std::vector<const nlohmann::ordered_json*>& officers);

}  // namespace pimlet::game::office
