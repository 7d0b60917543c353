/*
 * Reads a decimal number at the start of a text: both functions share one skip of blanks and a
 * sign, then leading_number hands the rest to std::from_chars while leading_integer adds up digits
 * itself.
 */
#include "text/leading_number.h"

#include <charconv>
#include <system_error>

namespace pimlet {

namespace {

// Skips the C-locale blanks and one sign; true when the sign was a minus.
bool skip_blanks_and_sign(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    return negative;
}

}  // namespace

std::optional<double> leading_number(std::string_view text) {
    std::size_t at = 0;
    const bool negative = skip_blanks_and_sign(text, at);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    // An out-of-range result or no digits at all both give nothing; "  -2.5x" gives -2.5.
    if (ec != std::errc() || end == text.data() + at) return std::nullopt;
    return negative ? -value : value;
}

std::int64_t leading_integer(std::string_view text, std::int64_t limit) {
    std::size_t at = 0;
    const bool negative = skip_blanks_and_sign(text, at);
    std::int64_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // With limit 100, "12345" reads 1, 12, 123 and stops at 123.
        number = number * 10 + (text[at++] - '0');
        if (number > limit) break;
    }
    return negative ? -number : number;
}

}  // namespace pimlet
