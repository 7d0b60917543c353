/*
 * Reads what a pronoun says about its referent from a fixed table. pronoun_info takes the first
 * word of a hint's text, canonicalises it and looks up its row. Any non-empty targetType, number
 * or gender in the hint replaces the row's value. pronoun_referent wraps its arguments in such a
 * hint, runs pronoun_info, and copies only the non-empty fields into a discourse-or-look-target
 * referent.
 */
#include "game/commands/pronouns.h"

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

// An empty field means the pronoun says nothing on that point. For example, "it" fixes no target
// type and no gender, only the singular.
constexpr PronounRow rows[] = {
    {u"it", u"", u"singular", u""},
    {u"them", u"", u"plural", u""},
    {u"they", u"actor", u"plural", u""},
    {u"these", u"", u"plural", u""},
    {u"those", u"", u"plural", u""},
    {u"he", u"actor", u"singular", u"male"},
    {u"him", u"actor", u"singular", u"male"},
    {u"his", u"actor", u"singular", u"male"},
    {u"himself", u"actor", u"singular", u"male"},
    {u"she", u"actor", u"singular", u"female"},
    {u"her", u"actor", u"singular", u"female"},
    {u"hers", u"actor", u"singular", u"female"},
    {u"herself", u"actor", u"singular", u"female"},
};

// Must keep the order of table_values in pronoun_info, because the two arrays are read index by
// index.
constexpr const char* info_keys[] = {"targetType", "number", "gender"};

}  // namespace

std::span<const PronounRow> pronoun_table() { return rows; }

std::u16string canonical_pronoun(std::u16string_view word) {
  std::u16string lowered = js_text::lower(js_text::trim_view(word));
  if (lowered == u"em") return u"them";
  return lowered;
}

std::u16string json_lower_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  const std::u16string text = js_text::utf8_to_utf16(value->get_ref<const std::string&>());
  return js_text::lower(js_text::trim_view(text));
}

Json pronoun_info(const Json& hint) {
  const std::u16string text = json_lower_text(js_text::member(&hint, "text"));
  // find returns npos when there is no blank, and substr clamps that to the whole text. So "her
  // ball" gives "her" and "them" gives "them".
  const std::u16string_view first = std::u16string_view(text).substr(0, text.find(u' '));
  const std::u16string word = canonical_pronoun(first);

  // An unknown word matches no row and leaves all three fields as empty views, so only the hint's
  // own values can fill them.
  PronounRow table{};
  for (const PronounRow& row : rows) {
    if (row.word == word) {
      table = row;
      break;
    }
  }
  const std::u16string_view table_values[] = {table.target_type, table.number, table.gender};

  Json info = Json::object();
  info["word"] = js_text::utf16_to_utf8(word);
  for (std::size_t i = 0; i < std::size(info_keys); ++i) {
    // A member of a non-object hint reads as missing.
    const std::u16string own = json_lower_text(js_text::member(&hint, info_keys[i]));
    // Example: the hint {"text": "him", "number": "plural"} gives targetType "actor", number
    // "plural" and gender "male".
    info[info_keys[i]] = js_text::utf16_to_utf8(own.empty() ? table_values[i] : std::u16string_view(own));
  }
  return info;
}

Json pronoun_referent(std::u16string_view text, std::u16string_view target_type) {
  Json hint = Json::object();
  hint["text"] = js_text::utf16_to_utf8(text);
  hint["targetType"] = js_text::utf16_to_utf8(target_type);
  const Json info = pronoun_info(hint);

  Json referent = Json::object();
  referent["text"] = info.at("word");
  referent["kind"] = "pronoun";
  referent["strategy"] = "discourseTarget_or_lookTarget";
  for (const char* key : info_keys) {
    // Fields that end up empty are dropped. For "it" with an empty target type, the referent gets
    // number "singular" but no targetType and no gender.
    if (!info.at(key).get_ref<const std::string&>().empty()) referent[key] = info.at(key);
  }
  return referent;
}

}  // namespace pimlet::game
