#pragma once

// The web-game planner's first scene rules, tried in order on the command text: inspecting the pointed
// thing, a bare "run", calling the companion back out of a passage it crossed, and hunting a rabbit.

#include <optional>
#include <string_view>

#include "game/actions/cinderlane_plan.h"
#include "game/world/snapshot.h"

namespace pimlet::game::cinderlane {

// A scene rule's answer: a plan, or no plan at all (the planner then tries nothing else).
struct SceneAnswer {
  std::optional<CinderlanePlan> plan;
};

// The answer of the first of these rules that acts on the (lower-case) command text; absent when none
// does and the planner goes on to its next rules.
std::optional<SceneAnswer> try_inspection_recall_rabbit_rules(std::u16string_view command,
                                                              const Snapshot& snapshot);

}  // namespace pimlet::game::cinderlane
