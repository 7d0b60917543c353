#pragma once

// The companion's life before this summoning: the stored story library and the seeding of stories
// into a store as "lore" records.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_record.h"

namespace pimlet {

// Seeded first, in this order.
extern const std::u16string_view kOpeningStoryIds[4];
// Never seeded nor picked for reminiscing; only a question about bells finds it.
inline constexpr std::u16string_view kBellStoryId = u"city-of-applause";

// The stories of a library text: a JSON array of record objects. Throws JsonParseError for text that is
// not JSON and the JSON library's type error for an element that is not a record object.
std::vector<MemoryRecord> parse_backstory_library(std::string_view text);

// The stored library, parsed once per process.
const std::vector<MemoryRecord>& backstory_library();

// The backstory records: the existing ones brought up to the library's revisions, then the opening
// stories they lack, then random others until more than nine stories (the bell story aside) are held.
std::vector<MemoryRecord> seed_backstory(const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& existing, double now,
                                         std::u16string_view seed_text);
std::vector<MemoryRecord> seed_backstory(const std::vector<MemoryRecord>& library,
                                         const std::function<double()>& random,
                                         const std::vector<MemoryRecord>& existing, double now,
                                         std::u16string_view seed_text);

// Appends the candidate at floor(count x random()) as a backstory record of sourceId and at.
void add_random_backstory(std::vector<MemoryRecord>& result, const std::vector<const MemoryRecord*>& candidates,
                          const std::function<double()>& random, std::u16string_view source_id, double at);

// "RECALLED PAST" text of a story, with its private feeling when it has one.
std::u16string render_backstory_recall(const MemoryRecord& record);

}  // namespace pimlet
