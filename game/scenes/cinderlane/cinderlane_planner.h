#pragma once

// The web game's planner: for one player utterance, the steps, line and reason the companion acts on
// without the language model, or nothing when the utterance is left to the steps parser and the model.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game/actions/cinderlane_plan.h"
#include "game/world/snapshot.h"

namespace pimlet::game {
class WorldView;
}

namespace pimlet::game::cinderlane {

// Scene rules first (only in the companion web game), then the fast classifier, the plain-command gate and
// the semantic planner. context is the runtime's last dispatched action, handed on to the steps parser.
// Deterministic: the same utterance, snapshot and context give the same plan.
std::optional<CinderlanePlan> plan(std::u16string_view utterance, const Snapshot& snapshot,
                                   const nlohmann::json* context);
// The same over another action catalogue than the shipped one.
std::optional<CinderlanePlan> plan(std::u16string_view utterance, const Snapshot& snapshot,
                                   const nlohmann::json* context, const nlohmann::ordered_json& catalog);

// The main road's reading of the snapshot's facts of the last 15 seconds: "thrown" fills the thrown-item
// slot; any other fact the recent entity and, for an entity that is no actor, the recently acted-upon slot.
void note_recent_facts(WorldView& view, const Snapshot& snapshot);
// The arguments of a decided step that the action's catalogue entry declares, "targetId" aside (the
// target travels as the step's target).
nlohmann::ordered_json declared_step_args(const nlohmann::ordered_json& catalog, std::string_view action_id,
                                          const nlohmann::ordered_json* arguments);

}  // namespace pimlet::game::cinderlane
