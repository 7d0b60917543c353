#pragma once

// Text and number reads of model- and page-written JSON for the game planning code, by JavaScript's
// String() and Number(). None of them fails on a missing or mistyped member.

#include <string>
#include <string_view>

// The parser callback type needs the full library header.
#include <nlohmann/json.hpp>

namespace pimlet::game {

// The trimmed String(value) in UTF-8, or the fallback when that is empty.
std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback);
// Number(value), or the fallback when that is NaN or infinite.
double json_number_or(const nlohmann::ordered_json* value, double fallback);
// The value's text when it is a string, else empty (no conversion).
std::string json_string_or_empty(const nlohmann::ordered_json* value);
// The entity's "kind" when it is a string, else empty.
std::u16string entity_kind(const nlohmann::ordered_json* entity);
// Whether the entity's "tags" array holds a string exactly equal to tag.
bool has_tag(const nlohmann::ordered_json* entity, std::string_view tag);

namespace actions {

using JsonParseCallback = nlohmann::ordered_json::parser_callback_t;

// One whole JSON value, strictly (no comments, nothing after it). Throws the JSON library's parse error,
// or JsonParseError for nesting deeper than the program's limit.
nlohmann::ordered_json parse_json_text(std::string_view text, const JsonParseCallback& callback = nullptr);

}  // namespace actions
}  // namespace pimlet::game
