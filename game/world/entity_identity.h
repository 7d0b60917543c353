#pragma once

// One vocabulary for the many ways game records name an entity: plain id texts, form reference numbers
// (numbers, decimal or hexadecimal texts, "ref:" and game prefixes), base form ids and the game's own
// record kept under "raw". Pure functions; an absent value is a null pointer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;
using FormNumber = std::optional<std::int64_t>;

// A positive form number; numbers of 2^63 or more read as none.
FormNumber parse_hex_id(const Json* value);
// "0x" and at least 8 upper-case hexadecimal digits; empty when absent or not positive.
std::u16string form_hex_text(FormNumber number);
std::u16string entity_ref_text(FormNumber number);
// Every text the id value answers to, its own trimmed text first, without repeats.
std::vector<std::u16string> parse_ref_prefix(const Json* value);

FormNumber entity_ref_id(const Json* entity);
// Base ids written as text are always hexadecimal.
FormNumber entity_base_id(const Json* entity);
std::u16string entity_id(const Json* entity, std::u16string_view fallback);
std::vector<std::u16string> entity_id_aliases(const Json* entity);

bool ids_match(const Json* first, const Json* second);
bool entity_has_id(const Json* entity, std::u16string_view id);
std::vector<std::u16string> entity_id_forms(const Json* entity);
bool same_entity(const Json* first, const Json* second);
std::u16string entity_key(const Json* entity);

bool looks_like_form_id(std::u16string_view text);
// 8 lower-case hexadecimal digits that end the text, or empty.
std::u16string form_key(const Json* value);
// As form_key in upper case; an object is read through its "id", "formId", "refId" or "name".
std::u16string form_id_digits(const Json* value);

}  // namespace pimlet::game
