#pragma once

// What an entity is, told from its display name: prey and other animals, food, playthings, giftable
// finds, household clutter, readable items and weapon kinds, as derived tag words. The rules are
// compiled once for the process and only read afterwards.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Also read by the command classifier, which hears animal names in commands.
const js_text::Rule& other_animal_words();

// The only tags a pointed surface keeps.
std::span<const std::u16string_view> surface_tag_words();
// The word tokens of wanted item phrases, case-sensitive: [a-z0-9']+
const js_text::Rule& word_token();
// A reading word in a name (book, journal, scroll, ...), caseless, whole word.
const js_text::Rule& book_word_rule();
// Ids that begin with "surface:", caseless.
const js_text::Rule& surface_id_rule();

// name, one space, baseName.
std::u16string name_and_base_name(const Json* entity);
std::vector<std::u16string> readable_tags(const Json* entity, std::u16string_view kind);
std::vector<std::u16string> animal_tags(const Json* entity, std::u16string_view kind);
std::vector<std::u16string> food_tags(const Json* entity, std::u16string_view kind);
std::vector<std::u16string> plaything_tags(const Json* entity, std::u16string_view kind);

// A lower-case material or surface word of 1 to 20 letters, blanks, "_" or "-", or empty.
std::u16string category_word(const Json* value);
std::u16string weapon_kind(const Json* value);
// Arrays are walked to any depth; each other value adds at most one new word.
void add_weapon_words(std::vector<std::u16string>& words, const Json* value);
// At most two words.
std::vector<std::u16string> weapon_words(std::initializer_list<const Json*> values);

// A copy without the "focus" and "forward" tags that only say where attention was.
Json strip_attention_tags(const Json* entity);
// Whether strip_attention_tags would drop a tag: when not, the entity itself serves as its copy.
bool has_attention_tags(const Json* entity);

}  // namespace pimlet::game
