#pragma once

// Small tests the action validation applies to a resolved target and to an action's argument values: is
// the target an actor, an object, something edible or lootable; where it is and whether that position can
// be used; whether a game action can name it at all; whether it names only a base form; and how an argument
// is converted to the type its parameter declares. Pure reads of the planner's world JSON.

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Caseless "skyrim:form:" and one to eight hexadecimal digits: a base form, not a placed reference.
const js_text::Rule& base_form_id_rule();

bool is_actor_target(const Json* entity);
bool is_object_target(const Json* entity);
bool is_edible_target(const Json* entity);
// Containers and corpses; an item only as one of those.
bool is_lootable_target(const Json* entity);
// The truthy "position", else the truthy "raw"."position", else null; handed back unchanged.
const Json* entity_position(const Json* entity);
// Three finite coordinates, each at most 10,000,000 in size.
bool has_usable_position(const Json* entity);
// Empty, "unknown", "none" or "null" once trimmed and lower-cased.
bool is_placeholder_id(std::u16string_view id);
bool is_addressable_target(const Json* entity);
bool is_unplaced_form_target(const Json* entity);
// (false, null) when the value does not fit the type; an unknown type passes any non-null value unchanged.
std::pair<bool, Json> coerce_argument(const Json* value, std::u16string_view type);
// A whole number below 9.2e18 in size as a JSON integer, anything else as a real.
Json json_number(double value);

}  // namespace pimlet::game
