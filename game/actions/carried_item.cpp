/*
 * Chooses which carried item a phrase and an optional type refer to, from the companion's held
 * object and inventory in the planner's world JSON. Phrases become lower-cased words with stop
 * words removed and a crude singular form applied. item_match_score requires every query word to
 * appear in the item's description and rewards names that equal or contain the query.
 * item_type_matches tests an item against a type using its kind, tags, noun lists and aliases.
 * pick_carried_item weighs the held object against the best inventory match, or falls back to the
 * held object and then to pickup_order when there are no query words.
 */
#include "game/actions/carried_item.h"

#include <algorithm>
#include <cmath>

#include "game/world/planner_orderings.h"
#include "game/world/world_facts.h"
#include "text/js_json.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

const Json* member(const Json* value, const char* name) { return js_text::member(value, name); }
std::u16string text(const Json* value) { return js_text::string_or(value, u""); }

// Only a finite count at or below zero marks an item spent; a count that is not a finite number
// leaves it usable.
bool is_spent(const Json* item) {
  const double count = js_text::value_to_number(member(item, "count"));
  return std::isfinite(count) && count <= 0;
}

std::u16string join(const std::vector<std::u16string>& words) { return js_text::join(words, u" "); }

// The texts of the named members, then of each tag, without empty ones, joined and lower-cased.
std::u16string description(const Json* item, std::initializer_list<const char*> members) {
  std::vector<std::u16string> parts;
  for (const char* name : members) {
    std::u16string part = text(member(item, name));
    if (!part.empty()) parts.push_back(std::move(part));
  }
  for (const Json& tag : js_text::as_array(member(item, "tags"))) {
    std::u16string part = text(&tag);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return js_text::lower(join(parts));
}

// Maps a word to its canonical type and leaves unknown words unchanged, so "armours" becomes
// "armor" and "gold" stays "gold".
std::u16string aliased(std::u16string word) {
  const auto found = item_type_aliases().find(word);
  return found == item_type_aliases().end() ? word : found->second;
}

// Falls back to js_text::as_object(nullptr) when there is no held object or it is not an object,
// so callers always get a reference to read.
const Json& held_object(const Json* world) {
  const Json* held = member(member(world, "companion"), "heldObject");
  return held != nullptr && held->is_object() ? *held : js_text::as_object(nullptr);
}

// A held object counts only when hasObject is strictly true.
bool holds(const Json& held) { return js_text::is_true(js_text::find_member(&held, "hasObject")); }

}  // namespace

// These are dropped from query phrases, so "give me the sword" leaves the words "give" and
// "sword".
const std::unordered_set<std::u16string>& item_stop_words() {
  static const std::unordered_set<std::u16string> words = {u"a",  u"an", u"the", u"this", u"that",
                                                           u"it", u"me", u"my",  u"some"};
  return words;
}

// Canonical types. If an item's kind or a tag is one of these, item_type_matches judges the item
// by that alone.
const std::unordered_set<std::u16string>& known_item_types() {
  static const std::unordered_set<std::u16string> types = {u"weapon",     u"armor",  u"potion",   u"poison", u"food",
                                                           u"ingredient", u"scroll", u"soul_gem", u"ammo",   u"book",
                                                           u"key",        u"light",  u"misc"};
  return types;
}

// Every canonical type also maps to itself. The only two-word keys, the "soul gem" forms, can
// match a whole lowered kind or tag but never a single name token.
const std::unordered_map<std::u16string, std::u16string>& item_type_aliases() {
  static const std::unordered_map<std::u16string, std::u16string> aliases = {{u"weapon", u"weapon"},
                                                                             {u"weapons", u"weapon"},
                                                                             {u"armor", u"armor"},
                                                                             {u"armors", u"armor"},
                                                                             {u"armour", u"armor"},
                                                                             {u"armours", u"armor"},
                                                                             {u"potion", u"potion"},
                                                                             {u"potions", u"potion"},
                                                                             {u"poison", u"poison"},
                                                                             {u"poisons", u"poison"},
                                                                             {u"food", u"food"},
                                                                             {u"foods", u"food"},
                                                                             {u"ingredient", u"ingredient"},
                                                                             {u"ingredients", u"ingredient"},
                                                                             {u"scroll", u"scroll"},
                                                                             {u"scrolls", u"scroll"},
                                                                             {u"soul gem", u"soul_gem"},
                                                                             {u"soul gems", u"soul_gem"},
                                                                             {u"ammo", u"ammo"},
                                                                             {u"ammunition", u"ammo"},
                                                                             {u"book", u"book"},
                                                                             {u"books", u"book"},
                                                                             {u"key", u"key"},
                                                                             {u"keys", u"key"},
                                                                             {u"light", u"light"},
                                                                             {u"lights", u"light"},
                                                                             {u"misc", u"misc"},
                                                                             {u"miscellaneous", u"misc"}};
  return aliases;
}

// Built once on first use. It is consulted only when an item's kind and tags name no known type,
// to infer the type from words in its name or kind.
const std::unordered_map<std::u16string, std::u16string>& item_noun_types() {
  static const std::unordered_map<std::u16string, std::u16string> nouns = [] {
    std::unordered_map<std::u16string, std::u16string> map;
    const auto add = [&](std::u16string_view type, std::initializer_list<std::u16string_view> words) {
      for (const auto word : words) map.emplace(word, type);
    };
    add(u"armor", {u"amulet", u"amulets", u"ring", u"rings", u"shield", u"shields"});
    add(u"food", {u"apple", u"apples", u"bread", u"breads", u"cheese", u"cheeses", u"meat", u"meats"});
    add(u"ammo", {u"arrow", u"arrows", u"bolt", u"bolts"});
    add(u"weapon", {u"axe", u"axes", u"bow", u"bows", u"dagger", u"daggers", u"mace", u"maces", u"staff", u"staffs",
                    u"staves", u"sword", u"swords"});
    add(u"misc", {u"bowl", u"bowls", u"ingot", u"ingots"});
    add(u"ingredient", {u"flower", u"flowers", u"lavender", u"lavenders", u"nightshade", u"nightshades", u"nirnroot",
                        u"nirnroots", u"snowberry", u"snowberries", u"thistle", u"thistles"});
    return map;
  }();
  return nouns;
}

// Apostrophes stay inside tokens, so "warden's" remains one word.
const js_text::Rule& item_token_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(u"[a-z0-9']+", false);
  return rule;
}

const js_text::Rule& alnum_token_rule() {
  static const js_text::Rule rule = js_text::Rule::from_js(u"[a-z0-9]+", false);
  return rule;
}

// The last fallback for "weapon". Word boundaries keep it to whole nouns, and it also catches
// "warhammer" and "greatsword", which the noun map lacks.
const js_text::Rule& weapon_noun_rule() {
  static const js_text::Rule rule =
      js_text::Rule::from_js(uR"(\b(?:sword|axe|bow|dagger|mace|staff|warhammer|greatsword)\b)", false);
  return rule;
}

// Collects successive matches from left to right. After an empty match the search moves on by one
// unit, so the loop cannot stall.
std::vector<std::u16string> rule_matches(std::u16string_view text, const js_text::Rule& rule) {
  std::vector<std::u16string> matches;
  std::size_t start = 0;
  while (start <= text.size()) {
    const js_text::Match match = rule.match(text, start);
    if (!match.matched) break;
    const auto [begin, end] = match.groups[0];
    matches.emplace_back(text.substr(begin, end - begin));
    start = end > begin ? end : begin + 1;
  }
  return matches;
}

// Trims, lower-cases, tokenizes and drops stop words, then strips plurals crudely. "berries"
// becomes "berry" (five or more letters ending in "ies"), "swords" becomes "sword" and "pies"
// becomes "pie", while "glass" and three-letter words stay as they are.
std::vector<std::u16string> item_query_words(std::u16string_view phrase) {
  std::vector<std::u16string> words;
  for (std::u16string& token : rule_matches(js_text::lower(js_text::trim_view(phrase)), item_token_rule())) {
    if (item_stop_words().contains(token)) continue;
    const std::u16string_view t = token;
    if (t.size() >= 5 && t.ends_with(u"ies")) {
      token.replace(token.size() - 3, 3, u"y");
    } else if (t.size() >= 4 && t.ends_with(u"s") && !t.ends_with(u"ss")) {
      token.pop_back();
    }
    words.push_back(std::move(token));
  }
  return words;
}

// Each query word must appear among the description words, otherwise the score is 0. The base
// score is the number of query words, plus 20 when the query equals the name's words or plus 10
// when the name contains it. Against the name "Iron Sword", "iron sword" scores 2+20=22 and
// "sword" scores 1+10=11.
double item_match_score(const Json* item, std::u16string_view phrase) {
  if (is_spent(item)) return 0;
  const std::vector<std::u16string> query = item_query_words(phrase);
  if (query.empty()) return 0;
  const std::vector<std::u16string> described =
      item_query_words(description(item, {"name", "baseName", "kind", "baseId", "id"}));
  for (const std::u16string& word : query) {
    if (std::find(described.begin(), described.end(), word) == described.end()) return 0;
  }
  double score = static_cast<double>(query.size());
  const std::u16string q = join(query);
  const std::u16string n =
      join(item_query_words(text(js_text::first_truthy({member(item, "name"), member(item, "baseName")}))));
  if (q == n) {
    score += 20;
  } else if (n.size() >= q.size() && n.find(q) != std::u16string::npos) {
    score += 10;
  }
  return score;
}

// An empty type matches anything. If any aliased kind or tag is a known type and none equals the
// wanted one, the item is rejected without reading its name: kind "misc" named "Steel Sword" fails
// "weapon". Only items with no known type fall back to nouns and aliases, then the weapon pattern.
bool item_type_matches(const Json* item, std::u16string_view type) {
  const std::u16string wanted = js_text::lower(js_text::trim_view(type));
  if (wanted.empty()) return true;
  std::vector<std::u16string> types = {aliased(lowered_text(member(item, "kind")))};
  for (const Json& tag : js_text::as_array(member(item, "tags"))) types.push_back(aliased(lowered_text(&tag)));
  if (std::find(types.begin(), types.end(), wanted) != types.end()) return true;
  for (const std::u16string& t : types) {
    if (known_item_types().contains(t)) return false;
  }
  const std::u16string described = description(item, {"name", "baseName", "kind"});
  for (const std::u16string& word : rule_matches(described, alnum_token_rule())) {
    const auto noun = item_noun_types().find(word);
    if (noun != item_noun_types().end() && noun->second == wanted) return true;
    const auto alias = item_type_aliases().find(word);
    if (alias != item_type_aliases().end() && alias->second == wanted) return true;
  }
  return wanted == u"weapon" && weapon_noun_rule().test(described);
}

const Json* best_inventory_match(const Json* world, std::u16string_view phrase, std::u16string_view type) {
  // Among non-spent items of the type, keeps the highest score; ties go to the larger
  // pickup_order. An item scoring zero is never returned.
  const Json* best = nullptr;
  double best_score = 0;
  for (const Json& item : js_text::as_array(member(member(member(world, "companion"), "inventory"), "items"))) {
    if (is_spent(&item) || !item_type_matches(&item, type)) continue;
    const double score = item_match_score(&item, phrase);
    if (score > best_score || (score > 0 && score == best_score && pickup_order(&item) > pickup_order(best))) {
      best = &item;
      best_score = score;
    }
  }
  return best_score > 0 ? best : nullptr;
}

// With query words, the held object wins ties but must score above zero. Held 11 against inventory
// 11 returns the held object, held 0 against inventory 1 returns the inventory item, and both at 0
// return null.
const Json* pick_carried_item(const Json* world, std::u16string_view phrase, std::u16string_view type) {
  const Json& held = held_object(world);
  const bool held_counts = holds(held) && item_type_matches(&held, type);
  if (!item_query_words(phrase).empty()) {
    const double held_score = held_counts ? item_match_score(&held, phrase) : 0;
    const Json* inventory = best_inventory_match(world, phrase, type);
    const double inventory_score = inventory != nullptr ? item_match_score(inventory, phrase) : 0;
    if (held_score > 0 && held_score >= inventory_score) return &held;
    return inventory;
  }
  // Without query words, a held object of the type wins. Otherwise the result is the non-spent
  // matching item with the highest positive pickup_order, and stable_sort keeps the first-listed
  // item on ties.
  if (held_counts) return &held;
  std::vector<const Json*> ordered;
  for (const Json& item : js_text::as_array(member(member(member(world, "companion"), "inventory"), "items"))) {
    if (pickup_order(&item) > 0 && item_type_matches(&item, type) && !is_spent(&item)) ordered.push_back(&item);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Json* a, const Json* b) { return pickup_order(a) > pickup_order(b); });
  return ordered.empty() ? nullptr : ordered.front();
}

}  // namespace pimlet::game
