#pragma once

// The thin layer through which the world model reads the game page's loosely typed JSON, so every
// reader treats a missing, null or mistyped value alike. An absent value is a null pointer, distinct
// from a JSON null.

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// The first value that is present and not null, else null.
const Json* first_present(std::initializer_list<const Json*> values);
Json copy_or_null(const Json* value);
// value?.first?.second?.third
const Json* member_path(const Json* value, const char* first, const char* second = nullptr,
                        const char* third = nullptr);
// Number(value) when finite; absent, null and blank texts give none.
std::optional<double> finite_number(const Json* value);
// A "level" of the player, the companion or an entity: a finite number above 0, else none. The
// planner's world data, the prompts and the reactions all read levels through this one reader.
std::optional<double> level_value(const Json* value);
// Whole numbers as integers, as the page's JSON.stringify writes them.
Json number_json(double value);
Json number_or_null(const Json* value);
// Number(value) clamped into [0, 1]; the default, unclamped, when it is not finite.
double unit_interval_or(const Json* value, double fallback);
// Lower-cased, trimmed, de-duplicated words of an array followed by the extra words.
std::vector<std::u16string> merge_tag_words(const Json* value, const std::vector<std::u16string>& extra);
Json words_to_json(const std::vector<std::u16string>& words);
bool has_value(const Json* value);
bool has_identity(const Json* entity);

}  // namespace pimlet::game
