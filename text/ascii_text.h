#pragma once

// ASCII-only case and blank handling for protocol text, file names and keys: bytes above 0x7F pass
// through untouched, so UTF-8 text is never split or changed, and the C library's locale plays no part.

#include <string>
#include <string_view>

namespace pimlet {

// The C locale's isspace set: space, tab, newline, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The text without the leading and trailing bytes that appear in `blanks`.
constexpr std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiSpaces) noexcept {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace pimlet
