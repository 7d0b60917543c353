#pragma once

// What the language model chooses from when it reviews the memories, its answer, and the outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory/memory_record.h"

namespace pimlet {

// One human turn waiting for memory selection (or, as a source, one of its sentences).
struct PendingUtterance {
  std::u16string id;
  std::u16string text;
};

struct MemorySelectionInput {
  std::uint64_t revision = 0;
  std::vector<PendingUtterance> pending;  // the oldest pending turns, at most 6
  std::vector<MemoryRecord> candidates;   // memories offered for keeping, at most 16, best first
  std::vector<PendingUtterance> sources;  // first-person sentences of those turns, at most 12
};

struct MemorySelection {
  std::vector<std::size_t> keep;   // indices into candidates
  std::vector<std::size_t> facts;  // indices into sources
};

struct MemorySelectionResult {
  bool applied = false;
  std::size_t added = 0;
  std::vector<std::u16string> saved_keys;
  std::size_t saved_text_bytes = 0;
};

struct SavedMemoryChoice {
  std::vector<std::u16string> keys;
  std::size_t text_bytes = 0;
};

}  // namespace pimlet
