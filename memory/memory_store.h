#pragma once

// The companion's long-term memory: one ordered list of records, oldest first.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_record.h"

namespace pimlet {

class MemoryStore {
 public:
  struct Options {
    std::size_t cap = 0;
    bool backstory_seeding = false;
    std::function<double()> random;  // uniform in [0, 1); picks backstory stories
    std::function<double()> clock;   // wall-clock milliseconds since 1970
    std::u16string seed_text;        // sourceId of stories seeded into an empty backstory
    std::vector<MemoryRecord> records;
  };

  explicit MemoryStore(Options options);
  virtual ~MemoryStore();

  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Replaces every record with a fresh backstory seeded under seed_text (none with seeding off).
  virtual void reset(std::u16string_view seed_text);
  // Keeps the newest record of each key (two of a fact key), then drops the least important
  // unprotected records until at most cap of them remain.
  virtual void prune();
  // "RECALLED" and the game records and best matches for the query, or the empty text.
  virtual std::u16string recall_for_prompt(std::u16string_view query);
  // Facts, likes, explicit requests and life events told in plain statements of a "text", "voice" or
  // "voice_revision" turn; whatever an earlier version of the turn taught is dropped first.
  virtual void learn_from_utterance(std::u16string_view text, std::u16string_view source_id,
                                    std::u16string_view source);

  // Stores what the companion observed or said as the one "world:" record of its key.
  void remember_observation(std::u16string_view text, std::optional<std::u16string_view> key_suffix = std::nullopt);

  // "RELATED MEMORIES ..." and up to two records sharing a word with the event text, or the empty text.
  std::u16string related_memories(std::u16string_view event_text);

  // Position is meaningful: a later record is newer.
  std::vector<MemoryRecord> records;
  std::size_t cap = 0;
  bool backstory_seeding = false;
  std::function<double()> random;
  std::function<double()> clock;

 protected:
  double now() const { return clock ? clock() : 0.0; }
};

// Up to count records of the store (never backstory), best first: the newest record of each key,
// ranked by 12 per shared keyword, its importance, and a fraction below 1 for keys that appeared later.
std::vector<const MemoryRecord*> recall_memories(const MemoryStore& store, std::u16string_view query, std::size_t count,
                                                 bool drop_unrelated);

// "- Human said: " or "- Observed: " and the text as a JSON string literal.
std::u16string render_memory_line(const MemoryRecord& record);

}  // namespace pimlet
