#pragma once

// The check of the model's office steps before they are bound: only the office's step kinds, decoys only
// at the two props (with a walk there first), the cubicle the user named, a wait for robots first and
// towards the next move, and a hide after a lone walk the user asked to end in hiding. Also the robot
// ids of a wait step and the planning entry that resumes an order waiting for "which robot".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "game/scenes/office/office_plan.h"

namespace pimlet::game {

struct DangerBelief;

struct ValidatedOfficeSteps {
  std::vector<OfficeStep> steps;
  bool has_use = false;
};

namespace office {

// Throws std::runtime_error with one of the fixed refusal messages; the input is not changed.
ValidatedOfficeSteps validate_steps(const std::vector<OfficeStep>& steps, const nlohmann::ordered_json& world,
                                    std::u16string_view utterance);

const nlohmann::ordered_json& noise_props();
std::optional<std::string> entity_label(const nlohmann::ordered_json* entity);
bool is_plain_hide_move(std::u16string_view utterance, bool after_wait);
// Ids joined by ","; throws std::runtime_error "Which robot—the pair or the desk inspector?".
std::string which_robot(std::string_view robot_word, const nlohmann::ordered_json& office_state);
// Plans a user's turn through the fast path and keeps the belief's pending order.
std::optional<OfficePlan> robot_wait_step(std::u16string_view utterance, const nlohmann::ordered_json& world,
                                          DangerBelief& belief);

}  // namespace office
}  // namespace pimlet::game
