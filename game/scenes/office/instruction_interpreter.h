#pragma once

// One clause of the player's speech in the office game turned into an office plan by rule: status
// questions answered from the office state, clear commands as steps, a danger warning with the dog's
// reply. Nothing when the rules cannot settle it; the runtime then asks the language model.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "game/scenes/office/office_plan.h"

namespace pimlet::game {
struct DangerBelief;
}

namespace pimlet::game::office {

// Spoken place names ("red balloon", "elevator") to cubicle ids; null for any other text.
const std::string* landmark_id(std::u16string_view spoken);

std::optional<OfficePlan> interpret_instruction(std::u16string_view clause, const nlohmann::ordered_json& world,
                                                const DangerBelief& belief);

}  // namespace pimlet::game::office
