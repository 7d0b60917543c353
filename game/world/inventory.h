#pragma once

// The companion's inventory as the game page reports it, normalised for the planner, and the test
// whether the object the companion claims to hold is really among its items.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Only the first this many reported stacks are read, whatever the page sends.
inline constexpr std::size_t kInventoryStacksRead = 128;

Json inventory_item(const Json* raw);
Json inventory_summary(const Json* raw);
std::vector<std::u16string> word_tokens(std::u16string_view text);
// The lower-cased phrase, or empty for a vague word such as "it" or "something".
std::u16string specific_item_phrase(const Json* value);
// Unlike same_identity, neither entity needs an identity member of its own.
bool shares_id_form(const Json* first, const Json* second);
bool item_matches(const Json* wanted, const Json* item);
bool held_item_in_inventory(const Json* inventory, const Json* held);

}  // namespace pimlet::game
