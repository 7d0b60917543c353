#pragma once

// Numbers at the start of a setting's text (environment variables, small config values), read the
// way the C library's strtod and strtol read them: leading C-locale blanks, one optional sign, and
// whatever follows the number ignored.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pimlet {

// The leading decimal number, or nothing when no number starts the text. Out-of-range values give
// nothing as well rather than an infinity.
std::optional<double> leading_number(std::string_view text);

// The leading decimal integer; no digits read as 0. Reading stops at the first digit that takes the
// magnitude past `limit`, so the result's magnitude is above `limit` exactly when the written number's
// is, and never overflows (`limit` stays below 2^63 / 10).
std::int64_t leading_integer(std::string_view text, std::int64_t limit);

}  // namespace pimlet
