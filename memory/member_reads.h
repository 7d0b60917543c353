#pragma once

// Member reads with defaults for the memory store's state files: a missing member takes its default, a
// present member must have the right kind.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// A string member's text; missing, null or any other kind gives the empty text. Throws the JSON
// library's type error "cannot use value() with <type>" when object is not an object.
std::u16string read_text_member(const nlohmann::json& object, std::string_view name);

// An integer member, 0 when missing: integers are cut to 32 bits, booleans give 0 or 1, and floating
// numbers are truncated toward zero and saturate at the 32-bit limits (a file may hold 1e300). Any other
// kind, null included, throws "type must be number, but is <type>".
std::int32_t read_integer_member(const nlohmann::json& object, std::string_view name);

// A number member, 0 when missing; any kind but a number, a boolean included, throws
// "type must be number, but is <type>".
double read_number_member(const nlohmann::json& object, std::string_view name);

// Truncation toward zero that saturates instead of overflowing.
std::int32_t saturating_int32(double value) noexcept;

}  // namespace pimlet
