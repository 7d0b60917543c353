#pragma once

// The web-game planner's later scene rules: the farmhouse, items, the pressure plates and the gaps.

#include <string>

#include "game/world/snapshot.h"

namespace pimlet::game::cinderlane {

// "Which plate, the Moon or the Flame?" over the plates of the scene; "Which plate do you mean?" when
// there are none or too many to list.
std::u16string which_plate_question(const Snapshot& snapshot);

}  // namespace pimlet::game::cinderlane
