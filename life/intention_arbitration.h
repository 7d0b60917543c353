#pragma once

// One arbitration pass over a want's intentions: deferred intentions are tidied and may return, the
// current action's time-outs are handled, competing desires are ranked, and the winner is kept,
// committed or dispatched. Action results are matched back to the current intention and applied.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "life/intentions.h"

namespace pimlet {

// True when an action was dispatched.
bool arbitrate_intentions(IntentionEngine& engine, const nlohmann::ordered_json& world,
                          const nlohmann::ordered_json& desire);
// Fills the current intention's dispatch record; needs a "committed" or "action_retry" event of the
// candidate's key in this operation. A null candidate dispatches nothing.
bool dispatch_intention_action(IntentionEngine& engine, const nlohmann::ordered_json* candidate);
// "unmatched", "in_progress", "satisfied", "failed" or "deferred".
std::string apply_action_status(IntentionEngine& engine, const nlohmann::ordered_json& world,
                                const nlohmann::ordered_json& result);

}  // namespace pimlet
