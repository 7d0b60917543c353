#pragma once

// The conversation's memory store: the long-term records plus the pending human turns, the topic, the
// saved memories shown in every prompt and the persona prompt installed in the brain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/fact_answer.h"
#include "memory/memory_selection.h"
#include "memory/memory_store.h"
#include "memory/persona_prompt.h"

namespace pimlet {

class CachedMemoryStore : public MemoryStore {
 public:
  struct CachedOptions : MemoryStore::Options {
    std::string memory_state_text;  // memory-state.json, empty when there is none
  };

  // Throws JsonParseError for a state text that is not JSON and the JSON library's type error for a
  // document or pending element that is not an object.
  explicit CachedMemoryStore(CachedOptions options);
  // A store without memory-state.json.
  explicit CachedMemoryStore(MemoryStore::Options options);
  ~CachedMemoryStore() override;

  void reset(std::u16string_view seed_text) override;
  void prune() override;
  // The saved block when the installed prompt lacks it, then "RECALLED" and every game record.
  std::u16string recall_for_prompt(std::u16string_view query) override;
  // The base learning plus pets and studies, then the turn is queued, becomes the topic and the saved
  // memories show the newest version of each of their keys.
  void learn_from_utterance(std::u16string_view text, std::u16string_view source_id,
                            std::u16string_view source) override;

  // The saved human fact a plain question asks for, unless it was just used or its line is too long.
  std::optional<FactAnswer> fact_for_question(std::u16string_view question,
                                              const std::vector<std::u16string>& recent) const;
  // As fact_for_question, and only when the answer line is already in the saved block or the context.
  std::optional<FactAnswer> fact_answer_block(std::u16string_view question, std::u16string_view context,
                                              const std::vector<std::u16string>& recent) const;

  // The newest record of each key that may be saved (no backstory, no game record), in order of each
  // key's first appearance. Valid until the record list changes.
  std::vector<MemoryRecord*> saved_memory_candidates();
  // Name first, then at most eight memories within the prompt's byte budget; sets saved_text.
  void render_saved_memories();

  SavedMemoryChoice select_saved_memories(const std::vector<std::u16string>& kept);
  MemorySelectionInput source_sentences() const;
  // Throws std::invalid_argument, changing nothing, for a stale input or an invalid selection.
  MemorySelectionResult apply_memory_selection(const MemorySelection& selection, const MemorySelectionInput& input);

  // Marks the story as the most recently recalled one and returns its recalled-past text.
  std::u16string recall_backstory(MemoryRecord& record);
  // Recalls the least recently recalled story (never the bell story); empty text when there is none.
  std::u16string next_backstory_story();
  // The recalled-past text of the story that answers the question, or the empty text.
  std::u16string backstory_for_question(std::u16string_view question);
  // The best-matching story of the store for a question about the companion's past, or nullptr.
  MemoryRecord* find_backstory(std::u16string_view question);

  std::vector<PendingUtterance> pending;  // oldest first
  std::u16string topic;
  std::u16string saved_text;
  PersonaPrompt persona{saved_text};
  std::vector<MemoryRecord> saved;  // copies, in prompt order
  std::uint64_t state_revision = 0;

 private:
  std::vector<std::size_t> candidate_indices() const;
  std::vector<const MemoryRecord*> candidate_records() const;
};

// "END OF EXAMPLES\nACTUAL SAVED MEMORIES FOR THIS CONVERSATION\n"
extern const std::u16string_view saved_memories_header;

}  // namespace pimlet
