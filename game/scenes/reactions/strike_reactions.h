#pragma once

// What striking the companion in the web game does: the emotion steps of one strike, the lines of the
// first and second strike with their delivery, and the dying words after a fatal one. Built once on
// first use and read-only afterwards.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

const nlohmann::ordered_json& struck_emotion_deltas();
const std::vector<std::string>& first_strike_lines();
const nlohmann::ordered_json& first_strike_style();
const std::vector<std::string>& repeated_strike_lines();
const nlohmann::ordered_json& repeated_strike_style();
const std::vector<std::string>& betrayal_lines();

}  // namespace pimlet::game
