/*
 * Readers for loosely typed page JSON. Each one takes a possibly null pointer and treats JSON null
 * like absence. Numeric reads go through js_text::value_to_number and are then filtered for
 * finiteness, blank text or range. Tag words are lower-cased, trimmed and de-duplicated in order
 * of first appearance. has_value and has_identity decide whether a field, or any of an entity's
 * many id fields, carries something.
 */
#include "game/world/value_accessors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// A set beside the words: a record may bring thousands of tags, and a search per word would cost the
// square of their count.
void add_word(std::vector<std::u16string>& words, std::unordered_set<std::u16string>& taken, std::u16string word) {
  // Empty words and repeats are dropped, and the first occurrence keeps its place. For example,
  // "Food", "food " and "edible" give food and edible.
  if (word.empty() || !taken.insert(word).second) return;
  words.push_back(std::move(word));
}

// Only the first truthy member of the group is read. A later member with text is not consulted
// once an earlier truthy one fails to give text.
bool group_has_text(std::initializer_list<const Json*> values) {
  return !js_text::string_or(js_text::first_truthy(values), u"").empty();
}

}  // namespace

const Json* first_present(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (value != nullptr && !value->is_null()) return value;
  }
  return nullptr;
}

Json copy_or_null(const Json* value) { return value == nullptr ? Json() : *value; }

// Each step reads from the result of the one before it; a step without a name is skipped.
const Json* member_path(const Json* value, const char* first, const char* second, const char* third) {
  value = js_text::member(value, first);
  if (second != nullptr) value = js_text::member(value, second);
  if (third != nullptr) value = js_text::member(value, third);
  return value;
}

std::optional<double> finite_number(const Json* value) {
  // Blank text is rejected before conversion, so a text of spaces never reads as a number.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string() && js_text::trim_view(js_text::to_utf16(value->get_ref<const std::string&>())).empty()) {
    return std::nullopt;
  }
  const double number = js_text::value_to_number(value);
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<double> level_value(const Json* value) {
  const std::optional<double> number = finite_number(value);
  // The negated comparison also rejects 0 and negatives, so "0" or -3 give none.
  if (!number || !(*number > 0)) return std::nullopt;
  return number;
}

// Whole numbers are written as integers, as the page's JSON.stringify would.
Json number_json(double value) {
  // Up to 2^53 - 1 every whole double is an exact integer, so 3.0 is written as 3. Both 2.5 and
  // 1e20 stay doubles.
  if (std::trunc(value) == value && std::fabs(value) <= 9007199254740991.0) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

Json number_or_null(const Json* value) {
  const std::optional<double> number = finite_number(value);
  // Unlike number_json, this always stores a double, even for whole values.
  return number ? Json(*number) : Json();
}

double unit_interval_or(const Json* value, double fallback) {
  const double number = js_text::value_to_number(value);
  // 1.7 becomes 1 and -0.2 becomes 0. A non-finite reading returns the fallback as given, even
  // outside [0, 1].
  if (!std::isfinite(number)) return fallback;
  return std::min(std::max(number, 0.0), 1.0);
}

std::vector<std::u16string> merge_tag_words(const Json* value, const std::vector<std::u16string>& extra) {
  std::vector<std::u16string> words;
  std::unordered_set<std::u16string> taken;
  // Array elements come first, then the extra words, with de-duplication across both.
  for (const Json& element : js_text::as_array(value)) {
    add_word(words, taken, lowered_trimmed_text(&element));
  }
  for (const std::u16string& word : extra) add_word(words, taken, lowered_trimmed(word));
  return words;
}

Json words_to_json(const std::vector<std::u16string>& words) {
  Json array = Json::array();
  for (const std::u16string& word : words) array.push_back(js_text::to_utf8(word));
  return array;
}

bool has_value(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string()) {
    // A printable ASCII character is never trimmed: only texts without one need the full reading.
    const std::string& text = value->get_ref<const std::string&>();
    // Bytes outside ASCII fail these bounds whether char is signed or not, so text of only spaces
    // or non-ASCII goes to the full trim.
    if (std::any_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; })) return true;
    return !js_text::trim_view(js_text::to_utf16(text)).empty();
  }
  // An empty array or object counts as absent. Numbers and booleans, including 0 and false, count
  // as present.
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

bool has_identity(const Json* entity) {
  if (entity == nullptr) return false;
  const Json* skyrim = member_path(entity, "game", "skyrim");
  const Json* raw = js_text::member(entity, "raw");
  const Json* raw_skyrim = member_path(raw, "game", "skyrim");
  using js_text::member;
  // The three groups are tested in order: top-level ids first, then Skyrim refs and raw ids, then
  // raw Skyrim refs. Each group is judged by its first truthy member.
  return group_has_text({member(entity, "targetEntityId"), member(entity, "entityId"), member(entity, "id"),
                         member(entity, "refId"), member(entity, "targetRefId")}) ||
         group_has_text({member(skyrim, "refId"), member(skyrim, "targetRefId"), member(raw, "targetEntityId"),
                         member(raw, "entityId"), member(raw, "id"), member(raw, "refId"),
                         member(raw, "targetRefId")}) ||
         group_has_text({member(raw_skyrim, "refId"), member(raw_skyrim, "targetRefId")});
}

}  // namespace pimlet::game
