#pragma once

// Applying a verified personality change: every trait moves at most by the review's step, damped traits
// by a limited amount per window of active time, slower near the soft rails; what is left of the target
// stays as momentum.

#include <nlohmann/json_fwd.hpp>

#include "memory/trait_state.h"

namespace pimlet {

struct TraitStepBounds {
  double max_step = 0;
  double max_bond_gain = 0;
};

TraitStepBounds trait_step_bounds(double attachment);
// The default settings with the damper's gain limit of this review.
nlohmann::ordered_json review_trait_settings(const TraitStepBounds& bounds);

// The result object: "applied", "reason" ("proposal_no_change", "verification_rejected", "clamped_noop"
// or "applied"), "state" and, by outcome, "record", "proposal" and "verification". Changes nothing itself.
nlohmann::ordered_json apply_trait_proposal(const TraitState& stored, const nlohmann::ordered_json& proposal,
                                            const nlohmann::ordered_json& verification, double clock, double max_step,
                                            const nlohmann::ordered_json& settings);

}  // namespace pimlet
