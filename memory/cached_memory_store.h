#pragma once

// The conversation's memory store.

#include <string>
#include <string_view>

#include "memory/memory_store.h"

namespace pimlet {

class CachedMemoryStore : public MemoryStore {
 public:
  using MemoryStore::MemoryStore;

  // Marks the story as the most recently recalled one and returns its recalled-past text.
  std::u16string recall_backstory(MemoryRecord& record);
  // Recalls the least recently recalled story (never the bell story); empty text when there is none.
  std::u16string next_backstory_story();
  // The recalled-past text of the story that answers the question, or the empty text.
  std::u16string backstory_for_question(std::u16string_view question);
  // The best-matching story of the store for a question about the companion's past, or nullptr.
  MemoryRecord* find_backstory(std::u16string_view question);
};

}  // namespace pimlet
