#pragma once

// What a pronoun says about its referent (an actor or any object, one or several, male or female), and
// the pronoun target hint the classifier hands to the planner.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

struct PronounRow {
  std::u16string_view word;
  std::u16string_view target_type;
  std::u16string_view number;
  std::u16string_view gender;
};

// No row for "this", "that" or "em" ("em" is read as "them" first).
std::span<const PronounRow> pronoun_table();

// Trimmed, lower-cased; "em" becomes "them".
std::u16string canonical_pronoun(std::u16string_view word);
// A JSON string trimmed and lower-cased; empty for any other value or none.
std::u16string json_lower_text(const Json* value);
// {"word", "targetType", "number", "gender"}: the hint's own values win over the table's.
Json pronoun_info(const Json& hint);
// {"text", "kind": "pronoun", "strategy", then "targetType", "number", "gender" when not empty}.
Json pronoun_referent(std::u16string_view text, std::u16string_view target_type);

}  // namespace pimlet::game
