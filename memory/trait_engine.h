#pragma once

// The companion's personality engine: its trait state, the evidence of what it lived through, when a
// review is due, and the review itself: the proposal request, the check of the brain's proposal, and
// the verified change with its record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/evidence_item.h"
#include "memory/trait_review.h"

namespace pimlet {

class TraitEngine {
 public:
  // state_text is the stored "state" object's JSON (empty for none); text that is no JSON reads as a
  // fresh state. The evidence keeps its order and is numbered again.
  TraitEngine(std::string_view state_text, std::vector<EvidenceItem> stored_evidence);

  void refresh_cache();
  // Creates a new companion's state from its attachment (NaN when unknown); nothing once a state exists.
  void initialize(double attachment);

  void add_evidence(std::u16string_view id, std::u16string_view kind, std::u16string_view text, double now);
  void note_unmet_need(const nlohmann::ordered_json& event, double now);
  void note_routine(const nlohmann::ordered_json& routine, double now);
  void note_activity(const nlohmann::ordered_json& result, double now);

  // The items the next review quotes: at most 12 unseen ones, two of kind "game" at most, oldest first.
  std::vector<EvidenceItem> pending_evidence() const;
  bool review_due(double now, bool force) const;
  void defer_review(double now);

  // Throws std::runtime_error "no personality" without a state.
  TraitReview build_review(const std::optional<MemoryReviewInputs>& memory_inputs) const;
  // Concludes a review: the state becomes new_state with the review's cursor and schedule marks.
  ReviewOutcome record_review(const TraitReview& review, const nlohmann::ordered_json& new_state, bool applied,
                              std::u16string_view reason, std::u16string_view detail, double now);
  // Applies the verifier's answer to a review whose proposal passed. Throws std::runtime_error
  // "invalid JSON: ..." on an answer that is no JSON; nothing is recorded then.
  ReviewOutcome apply_review(const TraitReview& review, std::u16string_view answer, double now);

  nlohmann::ordered_json state;  // null until loaded or initialised
  std::u16string block_text;
  double attachment = 0;
  double praise_comfort = 0;
  std::vector<EvidenceItem> evidence;  // in order of arrival, at most 96
  std::uint64_t next_sequence = 1;
  double min_active_between_reviews = 1200000;
};

// Checks the brain's proposal. Gives the outcome when the proposal changes nothing (the review is
// concluded), none when the verification pass must follow (the review's verification_request is set).
// A refused proposal throws std::runtime_error with the reason and records nothing.
std::optional<ReviewOutcome> validate_trait_proposal(TraitEngine& engine, TraitReview& review,
                                                     std::u16string_view answer, double now);

}  // namespace pimlet
