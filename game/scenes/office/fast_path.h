#pragma once

// The office game's first answer to every utterance: an escape order, a conditional wait, or up to
// eight short clauses merged into one plan. Nothing when the utterance is too long, negated,
// contradictory or beyond the rules; the runtime then plans with the language model.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "game/scenes/office/office_plan.h"

namespace pimlet::game {
struct DangerBelief;
}

namespace pimlet::game::office {

inline constexpr std::size_t max_fast_clauses = 8;
inline constexpr std::size_t max_fast_steps = 8;

std::optional<OfficePlan> fast_reply(std::u16string_view utterance, const nlohmann::ordered_json& world,
                                     const DangerBelief& belief);

std::optional<OfficePlan> conditional_wait_plan(std::u16string_view text, const nlohmann::ordered_json& world,
                                                const DangerBelief& belief);

// [("stay", "-")] asking the question; with a tail (even an empty one) the order to resume once answered.
OfficePlan clarification_plan(std::string reply, std::optional<std::string> tail);

}  // namespace pimlet::game::office
