/*
 * Derives tag words from an entity's names and fields, using pattern rules that are built once and
 * shared. Readable, animal, food and plaything tags come from name and base-name text. The
 * entity's kind string decides which of these apply. Category words are kept only when short and
 * word-shaped, and never for generic placeholders. Weapon words are gathered from possibly nested
 * values and capped at two. Attention tags can be tested for or stripped from a copy.
 */
#include "game/world/word_classes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/world/value_accessors.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::Rule;

// Pairs the word added to the tags with the rule that finds it in a weapon kind.
struct WeaponEntry {
  std::u16string_view word;
  Rule rule;
};

// Every pattern used by this file's tag derivation lives here, so all of them are compiled
// together on first use.
struct WordRules {
  Rule prey = Rule::from_js(
      u"\\b(elk|deer|doe|stag|vale deer|fox|rabbit|hare|goat|chicken|pheasant|grouse|"
      u"butterfly|moth)\\b",
      true);
  Rule other_animals = Rule::from_js(
      u"\\b(wolf|bear|sabre ?cat|sabrecat|horse|cow|ox|dog|husky|skeever|mudcrab|slaughterfish|mammoth)\\b", true);
  Rule food = Rule::from_js(
      u"\\b(mushroom|tapinella|pholiota|bleeding crown|fly amanita|white cap|brown cap|imp stool|apple|bread|"
      u"cheese|sweetroll|sweet roll|pie|stew|soup|broth|meat|venison|beef|pork|chicken|rabbit haunch|salmon|fish|"
      u"clam|potato|carrot|cabbage|leek|tomato|gourd|melon|grapes|egg|honey|jam|chop|loaf)\\b",
      true);
  Rule word_token = Rule::from_js(u"[a-z0-9']+", false);
  Rule plaything = Rule::from_js(u"\\b(stick|branch|dog bone|bone|ball|doll|wooden sword)\\b", true);
  Rule giftable = Rule::from_js(
      u"\\b(mountain flower|flower|lavender|snowberry|gem|ruby|sapphire|emerald|amethyst|diamond|garnet|jewel|ring|"
      u"necklace|soul ?gem)\\b",
      true);
  Rule clutter = Rule::from_js(
      u"\\b(barrel|bucket|tankard|plate|bowl|fork|spoon|knife|cup|jug|pot|pan|basket|broom|firewood|ruined book)\\b",
      true);
  Rule readable = Rule::from_js(u"\\b(book|journal|diary|letter|note|tome|volume|scroll)\\b", true);
  // The single words a readable entity adds, in this order.
  std::array<std::pair<std::u16string_view, Rule>, 5> readable_kinds = {{
      {u"journal", Rule::from_js(u"\\bjournal\\b", true)},
      {u"diary", Rule::from_js(u"\\bdiary\\b", true)},
      {u"letter", Rule::from_js(u"\\bletter\\b", true)},
      {u"note", Rule::from_js(u"\\bnote\\b", true)},
      {u"scroll", Rule::from_js(u"\\bscroll\\b", true)},
  }};
  Rule surface_id_prefix = Rule::from_js(u"^surface:", true);
  // A letter, then only letters, spaces, underscores or hyphens. "dwarven metal" passes and
  // "stone2" fails.
  Rule category_shape = Rule::from_js(u"^[a-z][a-z _-]*$", false);
  // Searched in order: "crossbow" before "bow".
  std::array<WeaponEntry, 8> weapons = {{
      {u"crossbow", Rule::from_js(u"\\bcross\\s*bow\\b", true)},
      {u"bow", Rule::from_js(u"\\bbow\\b", true)},
      {u"sword", Rule::from_js(u"\\b(?:great\\s*)?sword\\b", true)},
      {u"dagger", Rule::from_js(u"\\bdagger\\b", true)},
      {u"axe", Rule::from_js(u"\\b(?:battle|war)?\\s*axe\\b", true)},
      {u"hammer", Rule::from_js(u"\\b(?:war\\s*)?hammer\\b", true)},
      {u"mace", Rule::from_js(u"\\bmace\\b", true)},
      {u"staff", Rule::from_js(u"\\bsta(?:ff|ves)\\b", true)},
  }};
};

// The function-local static is built on the first call, and later calls share it.
const WordRules& rules() {
  static const WordRules built;
  return built;
}

// Placeholders pages write where a material belongs.
constexpr std::array<std::u16string_view, 9> kGenericCategoryWords = {
    u"unknown", u"unidentified", u"none", u"null", u"default", u"generic", u"surface", u"object", u"environment"};
constexpr std::array<std::u16string_view, 2> kAttentionTagWords = {u"focus", u"forward"};

// category_word rejects longer texts before any rule runs.
constexpr std::size_t kMaxCategoryUnits = 20;
constexpr std::size_t kMaxWeaponWords = 2;
// readable_tags compares a finite form type against this value.
constexpr double kBookFormType = 27;

template <std::size_t N>
bool contains(const std::array<std::u16string_view, N>& set, std::u16string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

std::u16string text_of(const Json* value) { return js_text::string_or(value, u""); }

// Food and plaything words mean nothing on actors, on the ground, or on a pointed surface.
bool edible_kind_excluded(const Json* entity, std::u16string_view kind) {
  // Kind is compared as given, with no lower-casing, unlike in readable_tags.
  if (kind == u"actor" || kind == u"environment") return true;
  return rules().surface_id_prefix.test(text_of(js_text::member(entity, "id")));
}

// Only the first matching entry adds a word, so "crossbow" adds crossbow and never bow as well. A
// word already present is not added again.
void add_weapon_word(std::vector<std::u16string>& words, const Json& value) {
  const std::u16string kind = weapon_kind(&value);
  if (kind.empty()) return;
  for (const WeaponEntry& entry : rules().weapons) {
    if (!entry.rule.test(kind)) continue;
    if (std::find(words.begin(), words.end(), entry.word) == words.end()) words.emplace_back(entry.word);
    return;
  }
}

}  // namespace

const js_text::Rule& other_animal_words() { return rules().other_animals; }

// The array has static storage, so the span stays valid after return.
std::span<const std::u16string_view> surface_tag_words() {
  static constexpr std::array<std::u16string_view, 5> kWords = {u"surface", u"vr_pointed", u"wet", u"cold", u"solid"};
  return kWords;
}

const js_text::Rule& word_token() { return rules().word_token; }
const js_text::Rule& book_word_rule() { return rules().readable; }
const js_text::Rule& surface_id_rule() { return rules().surface_id_prefix; }

// Missing parts give empty text, so an entity with neither field yields a single space.
std::u16string name_and_base_name(const Json* entity) {
  return text_of(js_text::member(entity, "name")) + u" " + text_of(js_text::member(entity, "baseName"));
}

std::vector<std::u16string> readable_tags(const Json* entity, std::u16string_view kind) {
  const std::u16string lowered = js_text::lower(kind);
  if (lowered == u"actor") return {};
  const Json* raw = js_text::member(entity, "raw");
  // Only the first form type given counts, even when it is no number.
  const Json* form_type =
      first_present({member_path(entity, "game", "skyrim", "formType"), member_path(raw, "game", "skyrim", "formType"),
                     js_text::member(entity, "formType"), js_text::member(raw, "formType")});
  const double type_number = form_type == nullptr ? NAN : js_text::value_to_number(form_type);
  const bool has_form_type = std::isfinite(type_number);

  const std::u16string text = text_of(js_text::member(entity, "name")) + u" " +
                              text_of(js_text::first_truthy({js_text::member(entity, "baseName"),
                                                             member_path(entity, "game", "skyrim", "baseName"),
                                                             member_path(raw, "game", "skyrim", "baseName")}));
  bool readable = false;
  // A finite form type decides alone: type 27 is readable whatever the name says, and any other
  // number is not readable, even with "book" in the name. Without a number, the kind must be
  // object, entity or item, and the name must match the readable rule.
  if (has_form_type) {
    readable = type_number == kBookFormType;
  } else {
    readable = (lowered == u"object" || lowered == u"entity" || lowered == u"item") && rules().readable.test(text);
  }
  if (!readable) return {};
  std::vector<std::u16string> tags = {u"item", u"book"};
  // Kind words follow item and book in table order. The text "journal and note" gives item, book,
  // journal, note.
  for (const auto& [word, rule] : rules().readable_kinds) {
    if (rule.test(text)) tags.emplace_back(word);
  }
  return tags;
}

std::vector<std::u16string> animal_tags(const Json* entity, std::u16string_view kind) {
  if (kind != u"actor") return {};
  const std::u16string text = name_and_base_name(entity);
  // Prey is tried first. The word "chicken" makes an actor prey, while the same word makes a
  // non-actor food, since food tags skip actors.
  if (rules().prey.test(text)) return {u"animal", u"prey"};
  if (rules().other_animals.test(text)) return {u"animal"};
  return {};
}

std::vector<std::u16string> food_tags(const Json* entity, std::u16string_view kind) {
  if (edible_kind_excluded(entity, kind)) return {};
  if (rules().food.test(name_and_base_name(entity))) return {u"food", u"edible"};
  return {};
}

std::vector<std::u16string> plaything_tags(const Json* entity, std::u16string_view kind) {
  if (edible_kind_excluded(entity, kind)) return {};
  const std::u16string text = name_and_base_name(entity);
  // Clutter is never a plaything or a gift, whatever else its name says.
  if (rules().clutter.test(text)) return {};
  std::vector<std::u16string> tags;
  // A name can match both rules. "bone ring" gives fetchable, toy, plaything and giftable.
  if (rules().plaything.test(text)) tags.insert(tags.end(), {u"fetchable", u"toy", u"plaything"});
  if (rules().giftable.test(text)) tags.emplace_back(u"giftable");
  return tags;
}

std::u16string category_word(const Json* value) {
  std::u16string word = js_text::lower(text_of(value));
  // The length check counts UTF-16 units and runs before the pattern test. "iron" passes, and
  // "unknown" is dropped as a placeholder.
  if (word.empty() || word.size() > kMaxCategoryUnits) return {};
  if (!rules().category_shape.test(word) || contains(kGenericCategoryWords, word)) return {};
  return word;
}

std::u16string weapon_kind(const Json* value) {
  // Arrays give nothing here; add_weapon_words walks them itself.
  if (value == nullptr || value->is_null() || value->is_array()) return {};
  if (value->is_object()) {
    // An object is read through the first truthy of weaponType, weaponClass, name and type.
    return text_of(js_text::first_truthy({js_text::member(value, "weaponType"), js_text::member(value, "weaponClass"),
                                          js_text::member(value, "name"), js_text::member(value, "type")}));
  }
  return text_of(value);
}

void add_weapon_words(std::vector<std::u16string>& words, const Json* value) {
  if (value == nullptr) return;
  if (!value->is_array()) {
    add_weapon_word(words, *value);
    return;
  }
  // Walked with an explicit stack: a page may nest arrays deeper than the call stack would take.
  std::vector<std::pair<const Json*, std::size_t>> stack = {{value, 0}};
  while (!stack.empty()) {
    // The binding is refreshed on every turn because emplace_back may move the stack's elements.
    // The index is advanced before a child is pushed, so the parent later resumes at its next
    // element.
    auto& [array, index] = stack.back();
    if (index == array->size()) {
      stack.pop_back();
      continue;
    }
    const Json& element = (*array)[index++];
    if (element.is_array()) {
      stack.emplace_back(&element, 0);
    } else {
      add_weapon_word(words, element);
    }
  }
}

std::vector<std::u16string> weapon_words(std::initializer_list<const Json*> values) {
  std::vector<std::u16string> words;
  for (const Json* value : values) add_weapon_words(words, value);
  // The first two distinct words are kept, in the order the values were given.
  if (words.size() > kMaxWeaponWords) words.resize(kMaxWeaponWords);
  return words;
}

bool has_attention_tags(const Json* entity) {
  const Json* tags = js_text::member(entity, "tags");
  // Tags that are missing or not an array count as no attention tags.
  if (tags == nullptr || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(),
                     [](const Json& tag) { return contains(kAttentionTagWords, lowered_trimmed_text(&tag)); });
}

Json strip_attention_tags(const Json* entity) {
  if (entity == nullptr) return Json();
  const Json* tags = js_text::member(entity, "tags");
  // With nothing to strip, the entity is returned as an unchanged copy.
  if (tags == nullptr || !tags->is_array() || !has_attention_tags(entity)) return *entity;
  Json kept = Json::array();
  for (const Json& tag : *tags) {
    // Tags are matched lower-cased and trimmed, but the tags that are kept keep their original
    // spelling.
    if (!contains(kAttentionTagWords, lowered_trimmed_text(&tag))) kept.push_back(tag);
  }
  if (kept.size() == tags->size()) return *entity;
  Json copy = *entity;
  copy["tags"] = std::move(kept);
  return copy;
}

}  // namespace pimlet::game
