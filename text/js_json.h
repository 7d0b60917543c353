#pragma once

// JSON values read by JavaScript's rules: a null pointer is undefined (an absent member), truthiness,
// String(value), Number(value), || chains and JSON.stringify, over insertion-ordered values.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::js_text {

using Json = nlohmann::ordered_json;

// value must not be null; null when the value is not an object or has no such member (first match wins).
const Json* find_member(const Json* value, const char* name);
// value?.name
const Json* member(const Json* value, const char* name);

// The value when it is an object (array), else a shared empty object (array) that is never modified.
const Json& as_object(const Json* value);
const Json& as_array(const Json* value);

bool truthy(const Json* value);
bool is_true(const Json* value);
bool is_false(const Json* value);
bool is_object(const Json* value);
bool is_defined(const Json* value);

// String(value); undefined and null give the empty text.
std::u16string to_string(const Json* value);
// Number(value); undefined gives NaN.
double value_to_number(const Json* value);
// The trimmed String(value), or the fallback unchanged when that is empty.
std::u16string string_or(const Json* value, std::u16string_view fallback);
// The first truthy value, or null when none is (null, not the last value, unlike JavaScript's ||).
const Json* first_truthy(std::initializer_list<const Json*> values);

// The text as a JSON string literal, quotes included (lone surrogates escaped as \uXXXX).
std::u16string quote_js_string(std::u16string_view text);
// JSON.stringify(value) without white space; non-finite numbers are written "null".
std::u16string to_js_json(const Json& value);

}  // namespace pimlet::js_text
