#pragma once

// Small text operations over one player command of the web game: the bare command without the call
// name, politeness and fillers (nothing for a negated or conditional one), the object phrase of a
// pick-up or fetch command, and whether words name an entity of the turn's snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/snapshot.h"

namespace pimlet::js_text {
class Rule;
}

namespace pimlet::game {

std::optional<std::u16string> strip_command_text(std::u16string_view text);
std::optional<std::u16string> pick_up_object_text(std::u16string_view text);
// "it" for "fetch again"; nothing for a person ("go get him") or a compound object.
std::optional<std::u16string> fetch_object_text(std::u16string_view text);
// Every word is one of the entity's name tokens ("ball" counts for an item tagged "ball").
bool words_name_entity(const std::vector<std::u16string>& words, const nlohmann::ordered_json& entity);
// Some entry of the snapshot (of that kind, when kind is not empty) is named by the text's words.
bool names_world_entity(std::u16string_view text, const Snapshot& snapshot, std::u16string_view kind);
void set_go_to(std::optional<std::string>& action);

using PlannerCandidate = std::pair<std::string, const nlohmann::ordered_json*>;
// Moves the candidates whose entity id is "obj:farmhouse_gap" to the front, in order, and returns the
// end of that part.
std::vector<PlannerCandidate>::iterator farmhouse_gap_target(std::vector<PlannerCandidate>::iterator first,
                                                             std::vector<PlannerCandidate>::iterator last);

// For normalised words: "is there a plate next to/near/beside you", and a named plate ("the moon plate",
// group 1 "moon plate").
const js_text::Rule& plate_question_rule();
const js_text::Rule& named_plate_rule();

}  // namespace pimlet::game
