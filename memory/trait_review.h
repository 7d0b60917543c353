#pragma once

// One personality review in progress and what a concluded review reports. The engine builds, checks
// and records reviews (memory/trait_engine.h); the brain answers its two passes in between.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/evidence_item.h"
#include "memory/trait_steps.h"

namespace pimlet {

// Texts offered for the memory selection; their positions are the indices the brain answers with.
struct MemoryReviewInputs {
  std::vector<std::u16string> saved_memories;
  std::vector<std::u16string> source_sentences;
};

struct TraitReview {
  std::u16string prompt;                              // the proposal pass
  std::optional<std::u16string> verification_request;  // set once the proposal passed its check
  nlohmann::ordered_json proposal;                    // the answer as parsed
  nlohmann::ordered_json request;                     // what the prompt showed
  nlohmann::ordered_json kept_proposal;               // the answer with its members normalised
  std::vector<EvidenceItem> evidence;                 // oldest first
  nlohmann::ordered_json state_snapshot;
  TraitStepBounds bounds;
  std::vector<std::pair<std::u16string, std::u16string>> evidence_labels;  // ("e0", evidence id), ...
  std::optional<MemoryReviewInputs> memory_inputs;
};

struct ReviewOutcome {
  bool applied = false;
  std::u16string reason;
  std::u16string detail;  // at most 220 units
  std::int32_t version = 0;
  std::optional<nlohmann::ordered_json> memory;
};

}  // namespace pimlet
