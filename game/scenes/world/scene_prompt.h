#pragma once

// The pieces of the scene section that each speaking turn's prompt carries: entity order, the listing
// rules, combat strength words and the number texts written the way the page's JavaScript writes them.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "game/world/snapshot.h"

namespace pimlet::game {

// The label the snapshot gave the entity's string "id", or null.
const std::string* label_of_entity(const Snapshot& snapshot, const Json* entity);

// 0 for the focused ids, 1 for plates, usables, passages, exits and companion views, 2 for actors,
// items and containers, 3 for the rest.
int entity_category(const Json& target, const std::unordered_set<std::string>& focus_ids);
bool is_hostile_living_actor(const Json& target);
// Whether the entity's "tags" array holds the string tag.
bool tags_contain(const Json* entity, std::string_view tag);

struct StrengthWords {
  std::string_view key;
  std::u16string_view words;
};
// The words for an entity of level entity_level against a player of level player_level.
StrengthWords strength_words(double player_level, double entity_level);
// From the target's "combatStrength" or both levels; none unless both levels are above 0.
std::optional<StrengthWords> combat_strength(const Json& target, const Json& root);

// A JSON value as a double the C library's way: strings trimmed of ASCII white space and read whole
// in the "C" locale (else NaN), booleans and null as numbers, a one-element array as its element.
double json_c_number(const Json* value);
// String(value), negative zero written "0".
std::u16string number_text(double value);
// value.toFixed(1).
std::u16string fixed1_text(double value);

}  // namespace pimlet::game
