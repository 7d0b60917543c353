#pragma once

// The web-game planner's later scene rules: the farmhouse, items, the pressure plates and the gaps.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/scenes/cinderlane/inspection_recall_rabbit_rules.h"
#include "game/world/snapshot.h"

namespace pimlet::game::cinderlane {

// "Which plate, the Moon or the Flame?" over the plates of the scene; "Which plate do you mean?" when
// there are none or too many to list.
std::u16string which_plate_question(const Snapshot& snapshot);

// The answer of the first of these rules that acts on the utterance (as received) and its command text;
// absent when none does and the planner goes on to its main road. context is the last dispatched action,
// handed to the steps parser.
std::optional<SceneAnswer> try_farmhouse_items_plates_gaps_rules(std::u16string_view utterance,
                                                                 std::u16string_view command,
                                                                 const Snapshot& snapshot,
                                                                 const nlohmann::json* context);

}  // namespace pimlet::game::cinderlane
