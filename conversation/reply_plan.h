#pragma once

// The plan of a finished reply: built from its action section, its actions normalised and put into
// canonical order, and repaired from what the human asked for.

#include <optional>
#include <string_view>

#include "conversation/reply_lines.h"
#include "conversation/reply_records.h"

namespace pimlet {

// Throws std::invalid_argument "Empty parsed plan" for a section without actions.
ReplyPlan build_plan(const ActionSection& section);

ReplyAction normalize_action(const ReplyAction& action);

ReplyPlan canonicalize_plan(const ReplyPlan& plan);

// A direct command replaces the plan; otherwise the plan is canonicalised and repaired from the human's
// words unless the spoken text refuses. Throws std::length_error "Action speech limit exceeded" for
// spoken text past 65,536 units, and "Action input limit exceeded" for such words.
std::optional<ReplyPlan> resolve_plan(const std::optional<ReplyPlan>& plan, const std::optional<ReplyAction>& direct,
                                      std::u16string_view words, std::u16string_view spoken);

// The target is present, not empty and not "-".
bool has_real_target(const ReplyAction& action);

// Same code and target, an absent action target counting as "-".
bool want_repeats_action(const ReplyWant& want, const ReplyAction& action);

}  // namespace pimlet
