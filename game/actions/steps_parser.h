#pragma once

// Short commands of the web game turned into one to eight companion steps ("sniff the chest, then fetch
// the ball", "bring me the gold from the chest", "step on the moon plate, then the wolf plate"), or
// nothing when some part of the text is not understood: then the language model decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/step.h"
#include "game/actions/step_context.h"

namespace pimlet::game {

// A step to the entry id (or "-" without one) with args (an empty object when not an object).
Step make_step(std::u16string_view name, const std::optional<std::string>& id,
               nlohmann::ordered_json args = nlohmann::ordered_json::object());

namespace cinderlane {

std::optional<std::vector<Step>> parse_steps(std::u16string_view text, const StepContext& context);
std::optional<std::vector<Step>> parse_utterance_steps(std::u16string_view text, const Snapshot& snapshot,
                                                       const nlohmann::json* last_action);

}  // namespace cinderlane
}  // namespace pimlet::game
