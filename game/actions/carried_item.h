#pragma once

// Which carried item a give or drop command means: the object the companion holds or one item of its
// inventory, chosen by an item phrase ("the iron sword") and a requested item type ("weapon"). Read-only;
// the chosen item is a reference into the world JSON, valid while it lives.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using Json = nlohmann::ordered_json;

const std::unordered_set<std::u16string>& item_stop_words();
const std::unordered_set<std::u16string>& known_item_types();
// "weapons" -> "weapon", "soul gem" -> "soul_gem" ...
const std::unordered_map<std::u16string, std::u16string>& item_type_aliases();
// "sword" -> "weapon", "apples" -> "food" ...
const std::unordered_map<std::u16string, std::u16string>& item_noun_types();
const js_text::Rule& item_token_rule();
const js_text::Rule& alnum_token_rule();
const js_text::Rule& weapon_noun_rule();

// Every match of the rule, in order; an empty match moves the search on by one unit.
std::vector<std::u16string> rule_matches(std::u16string_view text, const js_text::Rule& rule);
// Lower-cased content words without stop words, plurals reduced (berries -> berry, swords -> sword).
std::vector<std::u16string> item_query_words(std::u16string_view phrase);
// 0: no match or a spent item; otherwise the number of query words, plus 20 for the whole name, or 10 for a
// name holding the phrase.
double item_match_score(const Json* item, std::u16string_view phrase);
// An empty type accepts every item.
bool item_type_matches(const Json* item, std::u16string_view type);
const Json* best_inventory_match(const Json* world, std::u16string_view phrase, std::u16string_view type);
const Json* pick_carried_item(const Json* world, std::u16string_view phrase, std::u16string_view type);

}  // namespace pimlet::game
