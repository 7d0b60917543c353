#pragma once

// The one-letter action codes a want may carry, lookups in the jar world tables, and the small value
// reads the jar life shares: unit clamps of JSON numbers, String() of JSON values and lower-casing.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

struct JarObject;

// Whether a want of this code, aimed at this target ("t0".."t8", "i" and digits, or "-"), with this
// trigger ("quiet", "meal", "return") is one the companion can carry out.
bool validate_action_code(std::string_view code, std::string_view target, std::string_view trigger);

const JarObject* find_jar_object(std::string_view id);
// Stops at the first object with the id, even when it lacks the sense.
std::optional<std::string_view> jar_sense_text(std::string_view id, std::string_view sense);
std::optional<std::string_view> jar_verb_of(std::string_view code);
std::optional<std::string_view> human_event_text(std::string_view key);

// NaN and infinities give the fallback, never a bound.
double clamp_unit_or(double x, double fallback);
// Number(value) limited to [0, 1] ([-1, 1]); the fallback when it is NaN or infinite. A null pointer is
// an absent member.
double json_unit_or(const nlohmann::ordered_json* value, double fallback);
double json_signed_unit_or(const nlohmann::ordered_json* value, double fallback);

// String(value) in UTF-8, untrimmed; absent and null give the empty text.
std::string json_to_utf8_text(const nlohmann::ordered_json* value);
std::string lower_utf8(std::string text);

}  // namespace pimlet
