#pragma once

// The one entity shape of the planner's world JSON, built from whatever loose record a game page sent:
// fixed members in a fixed order, ids in their canonical forms, a readable label, derived tag words and
// a threat in [0, 1].

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Never fails on the shape of the input (a non-object reads as an empty object) and never changes it.
Json normalize_entity(const Json* entity, std::u16string_view default_kind);

}  // namespace pimlet::game
