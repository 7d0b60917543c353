/*
 * Reads nlohmann ordered JSON values the way JavaScript code reads them and writes the results as
 * UTF-16 text. String conversion, number conversion and JSON output each walk the value
 * recursively through a switch on its type. Stored UTF-8 strings go through utf8_to_utf16, and
 * numbers go through number_to_string. A null pointer stands for an absent member everywhere, so
 * lookups chain without checks and the predicates treat it as undefined. append_quoted serves
 * quote_js_string and also both the string values and the object keys written by to_js_json.
 */
#include "text/js_json.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "text/js_string.h"

namespace pimlet::js_text {

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

void append_unit_escape(std::u16string& out, char16_t unit) {
    out += u"\\u";
    out.push_back(kHexDigits[(unit >> 12) & 0xF]);
    out.push_back(kHexDigits[(unit >> 8) & 0xF]);
    out.push_back(kHexDigits[(unit >> 4) & 0xF]);
    out.push_back(kHexDigits[unit & 0xF]);
}

void append_quoted(std::u16string& out, std::u16string_view text) {
    out.push_back(u'"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        switch (unit) {
            case u'"':
                out += u"\\\"";
                continue;
            case u'\\':
                out += u"\\\\";
                continue;
            case u'\b':
                out += u"\\b";
                continue;
            case u'\f':
                out += u"\\f";
                continue;
            case u'\n':
                out += u"\\n";
                continue;
            case u'\r':
                out += u"\\r";
                continue;
            case u'\t':
                out += u"\\t";
                continue;
            default:
                break;
        }
        if (unit < 0x20) {
            append_unit_escape(out, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Only a high half with a low half right after it is copied raw, and ++i consumes that
            // low half so the loop does not see it again.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                out.push_back(unit);
                out.push_back(text[++i]);
            } else {
                append_unit_escape(out, unit);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_unit_escape(out, unit);  // a low half after a high one was taken with its pair above
        } else {
            out.push_back(unit);
        }
    }
    out.push_back(u'"');
}

// Follows String(value): null adds nothing, so [1,null,"a"] gives "1,,a", nested arrays flatten
// with commas, and objects give "[object Object]".
void append_string_of(std::u16string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return;
        case Json::value_t::string:
            out += utf8_to_utf16(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? u"true" : u"false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Integer kinds are converted to double before formatting, so 12 prints "12" and
            // integers above 2^53 print as their nearest double.
            out += number_to_string(value.get<double>());
            return;
        case Json::value_t::array: {
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(u',');
                first = false;
                append_string_of(out, element);
            }
            return;
        }
        default:  // objects, and the binary and discarded kinds that parsing never makes
            out += u"[object Object]";
            return;
    }
}

// Writes JSON.stringify output without spaces, with object members in stored insertion order; the
// remaining kinds (binary, discarded) fall to "{}".
void append_json(std::u16string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += u"null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? u"true" : u"false";
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            // Integers pass through double as well, so a stored 3 and a stored 3.0 both print "3".
            const double number = value.get<double>();
            out += std::isfinite(number) ? number_to_string(number) : u"null";
            return;
        }
        case Json::value_t::string:
            append_quoted(out, utf8_to_utf16(value.get_ref<const std::string&>()));
            return;
        case Json::value_t::array: {
            out.push_back(u'[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(u',');
                first = false;
                append_json(out, element);
            }
            out.push_back(u']');
            return;
        }
        case Json::value_t::object: {
            out.push_back(u'{');
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out.push_back(u',');
                first = false;
                // Keys are quoted like string values, so control characters and lone surrogates in
                // keys get escaped too.
                append_quoted(out, utf8_to_utf16(key));
                out.push_back(u':');
                append_json(out, element);
            }
            out.push_back(u'}');
            return;
        }
        default:
            out += u"{}";
            return;
    }
}

}  // namespace

// Compares each key with name in stored order, so the cost grows with the member count; name must
// be NUL-terminated because it is wrapped in a string_view.
const Json* find_member(const Json* value, const char* name) {
    if (!value->is_object()) return nullptr;
    // The members themselves, not items(): its proxy costs more than the compare on a hot path.
    const std::string_view wanted(name);
    for (const auto& entry : value->get_ref<const Json::object_t&>()) {
        if (entry.first == wanted) return &entry.second;
    }
    return nullptr;
}

// A null-tolerant find_member, so lookups chain: member(member(root, "a"), "b") is null when
// either level is absent.
const Json* member(const Json* value, const char* name) {
    return value == nullptr ? nullptr : find_member(value, name);
}

// The fallback is a function-local static built once, so the returned reference stays valid after
// the call, which a temporary would not.
const Json& as_object(const Json* value) {
    static const Json empty_object = Json::object();
    return value != nullptr && value->is_object() ? *value : empty_object;
}

const Json& as_array(const Json* value) {
    static const Json empty_array = Json::array();
    return value != nullptr && value->is_array() ? *value : empty_array;
}

// Follows JavaScript truthiness: undefined, null, false, "", 0, -0 and NaN are false, and arrays
// and objects (the default branch) are true even when empty.
bool truthy(const Json* value) {
    if (value == nullptr) return false;
    switch (value->type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value->get<bool>();
        case Json::value_t::string:
            return !value->get_ref<const std::string&>().empty();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            const double number = value->get<double>();
            // -0.0 != 0.0 is false, so negative zero is falsy; NaN compares unequal to zero, so it
            // needs its own test.
            return number != 0.0 && !std::isnan(number);
        }
        default:
            return true;
    }
}

// Only an actual boolean true passes; "true", 1 and objects do not, unlike truthy.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool is_false(const Json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }

bool is_object(const Json* value) { return value != nullptr && value->is_object(); }

// A JSON null counts as undefined here, so both an absent member and an explicit null give false.
bool is_defined(const Json* value) { return value != nullptr && !value->is_null(); }

std::u16string to_string(const Json* value) {
    std::u16string out;
    if (value != nullptr) append_string_of(out, *value);
    return out;
}

// null gives 0, booleans give 0 or 1, strings go through to_number (trimmed, so "" gives 0),
// arrays go by their single element's String form, and objects give NaN.
double value_to_number(const Json* value) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (value == nullptr) return nan;
    switch (value->type()) {
        case Json::value_t::null:
            return 0.0;
        case Json::value_t::boolean:
            return value->get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value->get<double>();
        case Json::value_t::string:
            return to_number(utf8_to_utf16(value->get_ref<const std::string&>()));
        case Json::value_t::array:
            if (value->empty()) return 0.0;
            // E.g. ["7"] gives 7, [[3]] becomes "3" and gives 3, and [null] becomes "" and gives
            // 0; [1,2] falls through to NaN.
            if (value->size() == 1) return to_number(to_string(&value->front()));
            return nan;
        default:
            return nan;
    }
}

// text is kept as a local because trimmed is a view into it, and the result is copied before text
// goes away. E.g. null or "  " gives the fallback, and " x " gives "x".
std::u16string string_or(const Json* value, std::u16string_view fallback) {
    const std::u16string text = to_string(value);
    const std::u16string_view trimmed = trim_view(text);
    return trimmed.empty() ? std::u16string(fallback) : std::u16string(trimmed);
}

// The result points at one of the inputs; null pointers in the list are passed over because
// truthy(nullptr) is false.
const Json* first_truthy(std::initializer_list<const Json*> values) {
    for (const Json* value : values) {
        if (truthy(value)) return value;
    }
    return nullptr;
}

std::u16string quote_js_string(std::u16string_view text) {
    std::u16string out;
    // Two extra units are reserved for the quotes; escapes may still grow the string past that.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::u16string to_js_json(const Json& value) {
    std::u16string out;
    append_json(out, value);
    return out;
}

}  // namespace pimlet::js_text
