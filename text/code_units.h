#pragma once

// Tests on single UTF-8 bytes and UTF-16 code units that text handling across the system shares, and the
// delivery tokens that open a reply.

#include <cstddef>
#include <string_view>

namespace pimlet {

constexpr bool is_utf8_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Code points of UTF-8 text, counted by their lead bytes (malformed input is counted the same way).
constexpr std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char byte : text) count += is_utf8_continuation(byte) ? 0 : 1;
    return count;
}

// Byte offset of the code point numbered `index` (counted by lead bytes), or npos when the text has no
// more code points.
constexpr std::size_t code_point_offset(std::string_view text, std::size_t index) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(text[i])) continue;
        if (seen == index) return i;
        ++seen;
    }
    return std::string_view::npos;
}

// The first `count` code points of the text; a cut keeps whole characters.
constexpr std::string_view first_code_points(std::string_view text, std::size_t count) noexcept {
    const std::size_t end = code_point_offset(text, count);
    return end == std::string_view::npos ? text : text.substr(0, end);
}

constexpr bool is_high_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// At most `limit` bytes of UTF-8 text, cut before a character that would not fit whole.
constexpr std::string_view utf8_head(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && is_utf8_continuation(text[end])) --end;
    return text.substr(0, end);
}

// At most `limit` UTF-16 units, never between the halves of a surrogate pair.
constexpr std::u16string_view utf16_head(std::u16string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    if (end > 0 && is_high_surrogate(text[end - 1])) --end;
    return text.substr(0, end);
}

// U+2460..U+2465 (E2 91 A0 .. E2 91 A5), the delivery tokens, starting at byte `at`.
constexpr bool delivery_token_at(std::string_view text, std::size_t at) noexcept {
    return at <= text.size() && text.size() - at >= 3 && static_cast<unsigned char>(text[at]) == 0xE2 &&
           static_cast<unsigned char>(text[at + 1]) == 0x91 && static_cast<unsigned char>(text[at + 2]) >= 0xA0 &&
           static_cast<unsigned char>(text[at + 2]) <= 0xA5;
}

}  // namespace pimlet
