#pragma once

// The planner's world JSON: the game page's loose snapshot, where members come under several names
// and places, turned into one fixed shape with every entity normalised. The planner, the resolver
// and the binder read only this shape.

#include <nlohmann/json_fwd.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

// Pure; any shape of `raw` is accepted (a non-object reads as an empty object). `now` (ms) stands in
// for a missing or unreadable "at".
Json normalize_snapshot(const Json& raw, double now);

}  // namespace pimlet::game
