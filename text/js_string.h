#pragma once

// JavaScript behaviour of strings and numbers for native code: white space, trimming, lower-casing,
// Number <-> String, lenient UTF-8 <-> UTF-16 and a few string operations. Text compared across the
// system must give the answers a JavaScript engine would give.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>

namespace pimlet::js_text {

// ECMAScript WhiteSpace plus LineTerminator (25 code units; not U+0085, not U+180E).
bool is_space(char16_t unit) noexcept;

std::u16string_view trim_view(std::u16string_view text) noexcept;
std::u16string trim(std::u16string_view text);

// String.prototype.toLowerCase: ASCII walk, ICU root-locale full case mapping for anything else.
// Throws std::length_error "js_text::lower: string too long" and std::runtime_error "js_text::lower: <ICU name>".
std::u16string lower(const std::u16string_view& text);
std::u16string to_lower(std::u16string_view text);

// Number::toString(x) with radix 10; String(x) for a double.
std::u16string number_to_string(double value);
// Number(string).
double to_number(std::u16string_view text);

// Lenient conversions: never fail. Lone surrogates become U+FFFD; malformed UTF-8 yields units
// (a sequence cut by the end of input becomes one U+FFFD and ends the output).
std::string utf16_to_utf8(const std::u16string_view& text);
std::string to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(const std::string_view& text);
std::u16string to_utf16(std::string_view text);

bool includes(std::u16string_view text, std::u16string_view needle) noexcept;
// String.prototype.indexOf from 0: the first occurrence, absent when there is none ("" is found at 0).
std::optional<std::size_t> index_of(std::u16string_view text, std::u16string_view needle) noexcept;
bool starts_with(std::u16string_view text, std::u16string_view prefix) noexcept;

std::u16string join(const std::vector<std::u16string>& parts, std::u16string_view separator);
// Elements [first, end) with end clipped to parts.size(); empty when first is not below it.
std::u16string join_range(const std::vector<std::u16string_view>& parts, std::size_t first, std::size_t end,
                          std::u16string_view separator);

// Cut at each U+0020: "a  b" -> "a","","b"; " a" -> "","a"; "a " -> "a"; "" -> nothing.
std::vector<std::u16string_view> split_spaces(std::u16string_view text);

// Lower-case ASCII letter/digit runs of a text joined by single spaces, with views of each word.
// The views always point into this record's own text, also after a copy or move.
struct Words {
    std::u16string text;
    std::vector<std::u16string_view> words;

    Words() = default;
    Words(const Words& other);
    Words(Words&& other) noexcept;
    Words& operator=(const Words& other);
    Words& operator=(Words&& other) noexcept;
    ~Words() = default;
};

Words words(std::u16string_view text);

bool contains(const std::vector<std::u16string_view>& items, std::u16string_view item) noexcept;
bool contains_any(const std::vector<std::u16string_view>& items,
                  const std::vector<std::u16string_view>& wanted) noexcept;

// The process-wide "C" locale for all categories; created once, never released.
locale_t c_locale();

// snprintf in the "C" locale. Output that does not fit is cut (still terminated) and -1 is returned,
// else the number of characters written.
int format_c(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace pimlet::js_text
