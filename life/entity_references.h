#pragma once

// References to things in the world, in the many shapes they arrive in: jar object ids ("t0"), numbers,
// decimal or hexadecimal texts and the prefixed form ids ("ref:", "skyrim:ref:", "entity:skyrim:") that
// the game side uses. A reference becomes its list of equivalent written forms, and two references are
// the same thing when their lists meet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pimlet {

// The positive whole number a reference names, if any. A null pointer is no reference.
std::optional<double> entity_number(const nlohmann::ordered_json* reference);
// Distinct trimmed texts, the reference's own text first.
std::vector<std::string> entity_aliases(const nlohmann::ordered_json* reference);
// Some alias of a equals, ignoring case, some alias of b.
bool same_entity(const nlohmann::ordered_json* a, const nlohmann::ordered_json* b);
// The id names one of world["objects"]["nearby"]; a blank id always does.
bool world_has_nearby(const nlohmann::ordered_json& world, std::string_view id);

}  // namespace pimlet
