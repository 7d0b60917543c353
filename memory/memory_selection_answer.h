#pragma once

// The memory selection a personality proposal carries: which offered memories to keep and which source
// sentences to save as facts, read by index; and the outcome's record of applying it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "memory/memory_selection.h"
#include "memory/trait_review.h"

namespace pimlet {

// Throws std::invalid_argument "invalid memory selection" (wrong shape, over 8 kept or 4 facts) or
// "unknown memory source" (an index that is no whole number within its list, or a repeat).
MemorySelection parse_memory_selection(const nlohmann::ordered_json& selection, std::size_t saved_count,
                                       std::size_t source_count);

// An error text, when not empty, is recorded instead of the counts.
void record_memory_selection_result(ReviewOutcome& outcome, bool applied, std::uint64_t added,
                                    std::u16string_view error);

}  // namespace pimlet
