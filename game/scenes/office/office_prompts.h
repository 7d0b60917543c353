#pragma once

// The "OFFICE" block of an office turn's context: where the dog is, what the robots do, how far he
// believes in the danger, which order waits for robots, and which cubicles lie in each direction.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {
struct DangerBelief;
}

namespace pimlet::game::office {

// Two lines: the attempt head and "DANGER UNDERSTANDING: <TONE>".
std::string opening_prompt(const DangerBelief& belief);
// Every line ended by a line feed.
std::string state_prompt(const nlohmann::ordered_json& world, const DangerBelief& belief);

// A truthy value becomes {"x", "z"} rounded to one decimal; anything else is returned unchanged.
nlohmann::ordered_json round_position(const nlohmann::ordered_json& value);
// Copies the member (also a null one) when the source has it.
void copy_member(const nlohmann::ordered_json& source, nlohmann::ordered_json& target, const char* name);
// Math.round.
double js_round(double value);
// Number(value[name]); NaN when absent.
double number_member(const nlohmann::ordered_json& value, const char* name);

}  // namespace pimlet::game::office
