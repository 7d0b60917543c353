#include "text/js_string.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "text/code_units.h"

namespace pimlet::js_text {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Makes the thread use the "C" locale for the lifetime of the guard; printf-family calls then write '.'
// whatever locale the process runs in.
class CLocaleScope {
public:
    CLocaleScope() : previous_(uselocale(c_locale())) {}
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

int digit_value(unsigned char byte) noexcept {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'z') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'Z') return byte - 'A' + 10;
    return 99;
}

double parse_c(const std::string& text, bool& whole) {
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, c_locale());
    whole = end == text.c_str() + text.size() && !text.empty();
    return value;
}

// "0x", "0o", "0b" integers. The radixes are powers of two, so the digits are regrouped as hexadecimal and
// read by strtod, which rounds the whole value once, as JavaScript does, instead of rounding at every step.
double parse_radix_integer(std::string_view digits, int radix) {
    const int bits_per_digit = radix == 16 ? 4 : radix == 8 ? 3 : 1;
    std::string bits;
    bits.reserve(digits.size() * static_cast<std::size_t>(bits_per_digit));
    for (const char byte : digits) {
        const int digit = digit_value(static_cast<unsigned char>(byte));
        if (digit >= radix) return std::numeric_limits<double>::quiet_NaN();
        for (int bit = bits_per_digit - 1; bit >= 0; --bit) bits.push_back(((digit >> bit) & 1) != 0 ? '1' : '0');
    }
    const std::size_t first_one = bits.find('1');
    if (first_one == std::string::npos) return 0.0;
    std::string_view significant(bits);
    significant.remove_prefix(first_one);
    std::string hex = "0x";
    hex.reserve(2 + significant.size() / 4 + 1);
    const std::size_t head = significant.size() % 4;
    std::size_t position = 0;
    auto push_nibble = [&](std::size_t count) {
        int nibble = 0;
        for (std::size_t i = 0; i < count; ++i) nibble = nibble * 2 + (significant[position++] == '1' ? 1 : 0);
        hex.push_back("0123456789abcdef"[nibble]);
    };
    if (head != 0) push_nibble(head);
    while (position < significant.size()) push_nibble(4);
    bool whole = false;
    return parse_c(hex, whole);
}

}  // namespace

bool is_space(char16_t unit) noexcept {
    if (unit >= 0x09 && unit <= 0x0D) return true;
    if (unit >= 0x2000 && unit <= 0x200A) return true;
    switch (unit) {
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return false;
    }
}

std::u16string_view trim_view(std::u16string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::u16string trim(std::u16string_view text) { return std::u16string(trim_view(text)); }

namespace {

// The whole text through ICU, for the rare texts whose length changes when lower-cased.
std::u16string lower_whole(const std::u16string_view& text) {
    if (text.size() > 0x3fffffff) throw std::length_error("js_text::lower: string too long");
    const auto source_length = static_cast<int32_t>(text.size());
    std::u16string result(text.size(), u'\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = u_strToLower(result.data(), source_length, text.data(), source_length, "", &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        // Only texts that grow when lower-cased (U+0130 becomes two units) take this second call.
        result.resize(static_cast<std::size_t>(length));
        error = U_ZERO_ERROR;
        length = u_strToLower(result.data(), length, text.data(), source_length, "", &error);
    }
    if (U_FAILURE(error)) throw std::runtime_error(std::string("js_text::lower: ") + u_errorName(error));
    result.resize(static_cast<std::size_t>(length));
    return result;
}

}  // namespace

namespace {

// Eight units in one SSE register (a GCC vector; comparisons give all-ones lanes).
typedef std::uint16_t Units8 __attribute__((vector_size(16)));

bool any_lane(Units8 mask) noexcept {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Four ASCII units in one 64-bit word lower-cased at once: a lane's bit 7 after adding 0x3F says
// "at least 'A'", after adding 0x25 "past 'Z'"; the lanes never carry into each other.
std::uint64_t lower_ascii4(std::uint64_t word) noexcept {
    const std::uint64_t from_a = word + 0x003F003F003F003FULL;
    const std::uint64_t past_z = word + 0x0025002500250025ULL;
    return word | (((from_a & ~past_z) & 0x0080008000800080ULL) >> 2);
}

char32_t code_point_before(std::u16string_view text, std::size_t& at) noexcept {
    const char16_t unit = text[--at];
    if (is_low_surrogate(unit) && at > 0 && is_high_surrogate(text[at - 1])) {
        --at;
        return 0x10000 + ((char32_t{text[at]} - 0xD800) << 10) + (unit - 0xDC00);
    }
    return unit;
}

char32_t code_point_at(std::u16string_view text, std::size_t& at) noexcept {
    const char16_t unit = text[at++];
    if (is_high_surrogate(unit) && at < text.size() && is_low_surrogate(text[at])) {
        return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[at++] - 0xDC00);
    }
    return unit;
}

// ICU's answers for the alphabets most texts use (Latin, Greek, Cyrillic, Armenian), read once, so
// those units need no call into ICU.
struct CaseTable {
    static constexpr char32_t size = 0x530;
    static constexpr std::uint8_t cased = 1;
    static constexpr std::uint8_t ignorable = 2;
    char16_t lower[size];
    std::uint8_t flags[size];
};

const CaseTable& case_table() {
    static const CaseTable table = [] {
        CaseTable made{};
        for (char32_t c = 0; c < CaseTable::size; ++c) {
            const auto code_point = static_cast<UChar32>(c);
            made.lower[c] = static_cast<char16_t>(u_tolower(code_point));  // all stay below U+0530
            made.flags[c] = static_cast<std::uint8_t>(
                (u_hasBinaryProperty(code_point, UCHAR_CASED) ? CaseTable::cased : 0) |
                (u_hasBinaryProperty(code_point, UCHAR_CASE_IGNORABLE) ? CaseTable::ignorable : 0));
        }
        return made;
    }();
    return table;
}

std::uint8_t case_flags(const CaseTable& table, char32_t c) noexcept {
    if (c < CaseTable::size) return table.flags[c];
    const auto code_point = static_cast<UChar32>(c);
    return static_cast<std::uint8_t>(
        (u_hasBinaryProperty(code_point, UCHAR_CASED) ? CaseTable::cased : 0) |
        (u_hasBinaryProperty(code_point, UCHAR_CASE_IGNORABLE) ? CaseTable::ignorable : 0));
}

// Whether a cased letter comes before (or after) position `at`, across case-ignorable ones: the
// final-sigma context, read the way ICU reads it (a case-ignorable cased letter is skipped).
bool cased_letter_beside(const CaseTable& table, std::u16string_view text, std::size_t at, bool before) noexcept {
    std::size_t position = before ? at : at + 1;
    while (before ? position > 0 : position < text.size()) {
        const char32_t c = before ? code_point_before(text, position) : code_point_at(text, position);
        const std::uint8_t flags = case_flags(table, c);
        if ((flags & CaseTable::ignorable) != 0) continue;
        return (flags & CaseTable::cased) != 0;
    }
    return false;
}

}  // namespace

std::u16string lower(const std::u16string_view& text) {
    std::u16string result(text);
    char16_t* out = result.data();
    const std::size_t size = result.size();
    constexpr std::uint64_t non_ascii = 0xFF80FF80FF80FF80ULL;
    std::size_t i = 0;
    while (i < size) {
        if (out[i] < 0x80 && size >= 8) {  // a unit outside ASCII goes straight to the unit-by-unit path
            // A short last stretch takes the last eight units again: lower-casing ASCII twice changes
            // nothing more, and a lane that is not ASCII sends the stretch to the unit-by-unit path.
            const std::size_t at = i + 8 <= size ? i : size - 8;
            Units8 units;
            std::memcpy(&units, out + at, sizeof units);
            const Units8 high = (Units8)(units >= (std::uint16_t)0x80);
            if (!any_lane(high)) {
                const Units8 shifted = units - (std::uint16_t)u'A';  // unsigned: below 'A' wraps high
                const Units8 upper = (Units8)(shifted < (std::uint16_t)26);
                units += upper & (std::uint16_t)32;
                std::memcpy(out + at, &units, sizeof units);
                i = at + 8;
                continue;
            }
        }
        if (out[i] < 0x80 && i + 4 <= size) {
            std::uint64_t word;
            std::memcpy(&word, out + i, sizeof word);
            if ((word & non_ascii) == 0) {
                word = lower_ascii4(word);
                std::memcpy(out + i, &word, sizeof word);
                i += 4;
                continue;
            }
        }
        const char16_t unit = out[i];
        if (unit < 0x80) {
            out[i++] = unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
            continue;
        }
        if (size > 0x3fffffff) throw std::length_error("js_text::lower: string too long");
        // Outside ASCII the root locale's full lower case is the simple per-code-point mapping, except
        // for U+0130 (it grows; ICU takes the whole text) and capital sigma (final or not by context).
        if (unit == 0x130) return lower_whole(text);
        const CaseTable& table = case_table();
        if (unit == 0x3A3) {
            const bool final = cased_letter_beside(table, text, i, true) && !cased_letter_beside(table, text, i, false);
            out[i++] = final ? u'\u03C2' : u'\u03C3';
            continue;
        }
        if (unit < CaseTable::size) {
            out[i++] = table.lower[unit];
            continue;
        }
        if (is_high_surrogate(unit) && i + 1 < size && is_low_surrogate(out[i + 1])) {
            const char32_t code_point = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (out[i + 1] - 0xDC00);
            const auto lowered = static_cast<char32_t>(u_tolower(static_cast<UChar32>(code_point)));
            if (lowered < 0x10000) return lower_whole(text);  // never in Unicode today; ICU keeps it right
            out[i] = static_cast<char16_t>(0xD800 + ((lowered - 0x10000) >> 10));
            out[i + 1] = static_cast<char16_t>(0xDC00 + ((lowered - 0x10000) & 0x3FF));
            i += 2;
            continue;
        }
        const auto lowered = static_cast<char32_t>(u_tolower(unit));
        if (lowered > 0xFFFF) return lower_whole(text);
        out[i++] = static_cast<char16_t>(lowered);
    }
    return result;
}

std::u16string to_lower(std::u16string_view text) { return lower(text); }

std::u16string number_to_string(double value) {
    if (value == 0.0) return u"0";
    if (std::isnan(value)) return u"NaN";
    if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";

    // Shortest digits that read back to the value, nearest to it when several lengths tie: JavaScript's
    // choice. Searching "%.*e" precisions instead gives one digit too many for some powers of two.
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)error;  // 64 bytes always hold a double in scientific form
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e_at + 1);
    const char* exponent_begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
    std::from_chars(exponent_begin, exponent_text.data() + exponent_text.size(), exponent);

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;
    std::string out;
    if (negative) out.push_back('-');
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent >= 0 ? '+' : '-');
        out += std::to_string(exponent >= 0 ? exponent : -exponent);
    }
    return std::u16string(out.begin(), out.end());
}

double to_number(std::u16string_view text) {
    const std::u16string_view trimmed = trim_view(text);
    if (trimmed.empty()) return 0.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every form JavaScript accepts here is ASCII, so the units are narrowed in place of a UTF-8 copy.
    char local[64];
    std::string large;
    char* narrow = local;
    if (trimmed.size() > sizeof local) {
        large.resize(trimmed.size());
        narrow = large.data();
    }
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] >= 0x80) return nan;
        narrow[i] = static_cast<char>(trimmed[i]);
    }
    const std::string_view bytes(narrow, trimmed.size());
    if (bytes == "Infinity" || bytes == "+Infinity") return std::numeric_limits<double>::infinity();
    if (bytes == "-Infinity") return -std::numeric_limits<double>::infinity();

    if (bytes.size() > 2 && bytes[0] == '0') {
        const char marker = bytes[1];
        const int radix = (marker == 'x' || marker == 'X')   ? 16
                          : (marker == 'o' || marker == 'O') ? 8
                          : (marker == 'b' || marker == 'B') ? 2
                                                             : 0;
        if (radix != 0) return parse_radix_integer(bytes.substr(2), radix);
    }

    for (const char byte : bytes) {
        const bool allowed =
            (byte >= '0' && byte <= '9') || byte == '+' || byte == '-' || byte == '.' || byte == 'e' || byte == 'E';
        if (!allowed) return nan;
    }
    // from_chars reads what strtod reads, less a leading '+'; out of range it keeps no value, so those
    // few texts go to strtod for its infinity or zero.
    const char* first = bytes.data();
    const char* const last = first + bytes.size();
    if (*first == '+') {
        ++first;
        if (first == last || *first == '+' || *first == '-') return nan;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        bool whole = false;
        const double clamped = parse_c(std::string(bytes), whole);
        return whole ? clamped : nan;
    }
    return error == std::errc() && end == last ? value : nan;
}

std::string utf16_to_utf8(const std::u16string_view& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (is_high_surrogate(unit)) {
            if (i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                unit = kReplacement;
            }
        } else if (is_low_surrogate(unit)) {
            unit = kReplacement;
        }
        append_utf8(out, unit);
    }
    return out;
}

std::string to_utf8(std::u16string_view text) { return utf16_to_utf8(text); }

std::u16string utf8_to_utf16(const std::string_view& text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else {
            length = 4;
            value = lead & 0x07;
        }
        if (length > text.size() - i) {
            out.push_back(kReplacement);
            break;
        }
        for (std::size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (value <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(value));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        }
        i += length;
    }
    return out;
}

std::u16string to_utf16(std::string_view text) { return utf8_to_utf16(text); }

bool includes(std::u16string_view text, std::u16string_view needle) noexcept {
    if (needle.size() > text.size()) return false;
    return text.find(needle) != std::u16string_view::npos;
}

std::optional<std::size_t> index_of(std::u16string_view text, std::u16string_view needle) noexcept {
    if (needle.size() > text.size()) return std::nullopt;
    const std::size_t at = text.find(needle);
    if (at == std::u16string_view::npos) return std::nullopt;
    return at;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) noexcept {
    return prefix.size() <= text.size() && text.substr(0, prefix.size()) == prefix;
}

std::u16string join(const std::vector<std::u16string>& parts, std::u16string_view separator) {
    std::u16string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::u16string join_range(const std::vector<std::u16string_view>& parts, std::size_t first, std::size_t end,
                          std::u16string_view separator) {
    std::u16string out;
    end = std::min(end, parts.size());
    for (std::size_t i = first; i < end; ++i) {
        if (i != first) out += separator;
        out += parts[i];
    }
    return out;
}

std::vector<std::u16string_view> split_spaces(std::u16string_view text) {
    std::vector<std::u16string_view> parts;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t space = text.find(u' ', position);
        if (space == std::u16string_view::npos) space = text.size();
        parts.push_back(text.substr(position, space - position));
        position = space + 1;
    }
    return parts;
}

namespace {

// Re-points views into a text that starts at `from` at the same offsets of `to`. Callers read `from`
// before the text is copied or moved: a moved string may own its characters at a new address (a short
// one always does), so offsets are only known while the source buffer is still where the views point.
void rebase(std::vector<std::u16string_view>& views, const char16_t* from, const std::u16string& to) noexcept {
    for (auto& view : views) view = std::u16string_view(to.data() + (view.data() - from), view.size());
}

}  // namespace

Words::Words(const Words& other) : text(other.text), words(other.words) { rebase(words, other.text.data(), text); }

Words::Words(Words&& other) noexcept { *this = std::move(other); }

Words& Words::operator=(const Words& other) {
    if (this != &other) {
        text = other.text;
        words = other.words;
        rebase(words, other.text.data(), text);
    }
    return *this;
}

Words& Words::operator=(Words&& other) noexcept {
    if (this != &other) {
        const char16_t* const from = other.text.data();
        text = std::move(other.text);
        words = std::move(other.words);
        rebase(words, from, text);
        other.text.clear();
        other.words.clear();
    }
    return *this;
}

Words words(std::u16string_view text) {
    const std::u16string lowered = lower(text);
    Words result;
    result.text.reserve(lowered.size());
    bool in_run = false;
    for (const char16_t unit : lowered) {
        const bool word_unit = (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9');
        if (word_unit) {
            if (!in_run && !result.text.empty()) result.text.push_back(u' ');
            result.text.push_back(unit);
        }
        in_run = word_unit;
    }
    result.words = split_spaces(result.text);
    return result;
}

bool contains(const std::vector<std::u16string_view>& items, std::u16string_view item) noexcept {
    for (const auto candidate : items) {
        if (candidate == item) return true;
    }
    return false;
}

bool contains_any(const std::vector<std::u16string_view>& items,
                  const std::vector<std::u16string_view>& wanted) noexcept {
    for (const auto candidate : items) {
        if (contains(wanted, candidate)) return true;
    }
    return false;
}

locale_t c_locale() {
    static const locale_t handle = [] {
        const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (made == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
        return made;
    }();
    return handle;
}

int format_c(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = 0;
    {
        CLocaleScope scope;
        written = std::vsnprintf(buffer, size, format, args);
    }
    va_end(args);
    if (written < 0 || static_cast<std::size_t>(written) >= size) return -1;
    return written;
}

}  // namespace pimlet::js_text
