// Recall over a full store: 160 learned records and ten seeded stories, the size the conversation keeps.

#include <string>

#include <benchmark/benchmark.h>

#include "memory/cached_memory_store.h"

namespace pimlet {
namespace {

// Builds 160 episode records from 16 words. The suffix letter 'a' + i % 26 and digit '0' + i / 26
// make every key distinct; for example, i = 27 gives "episode:river winter b1".
CachedMemoryStore full_store() {
  static const char16_t* const words[] = {u"park",  u"ball",   u"sister", u"london", u"coffee", u"guitar",
                                          u"rain",  u"garden", u"train",  u"office", u"pizza",  u"river",
                                          u"chess", u"winter", u"bike",   u"music"};
  MemoryStore::Options options;
  // The cap equals the number of records added, so the store starts exactly full.
  options.cap = 160;
  options.backstory_seeding = true;
  options.seed_text = u"summoning:bench";
  for (int i = 0; i < 160; ++i) {
    MemoryRecord record;
    record.key = u"episode:" + std::u16string(words[i % 16]) + u" " + std::u16string(words[(i * 7) % 16]) + u" " +
                 std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + std::u16string(1, u'0' + i / 26);
    record.text = u"The human told me about the " + std::u16string(words[i % 16]) + u" and the " +
                  std::u16string(words[(i * 7) % 16]) + u" on a day of " + std::u16string(words[(i * 3) % 16]);
    record.kind = u"episode";
    // Sources alternate by index, and importance cycles through 2 to 6.
    record.source = i % 2 == 0 ? u"human" : u"world";
    record.importance = 2 + i % 5;
    options.records.push_back(std::move(record));
  }
  return CachedMemoryStore(std::move(options));
}

void BM_RecallForPrompt(benchmark::State& state) {
  // The store is built once, outside the timed loop; each iteration only queries it.
  CachedMemoryStore store = full_store();
  for (auto _ : state) {
    // The qualified call runs MemoryStore's own recall_for_prompt and bypasses any override in
    // CachedMemoryStore.
    benchmark::DoNotOptimize(
        store.MemoryStore::recall_for_prompt(u"Do you remember my sister and the guitar in the rain?"));
  }
}
BENCHMARK(BM_RecallForPrompt);

void BM_RelatedMemories(benchmark::State& state) {
  CachedMemoryStore store = full_store();
  for (auto _ : state) {
    // The query shares "river", "bike" and "winter" with the seeded episode texts.
    benchmark::DoNotOptimize(store.related_memories(u"A painting of a river with a bike in winter"));
  }
}
BENCHMARK(BM_RelatedMemories);

void BM_FindBackstory(benchmark::State& state) {
  CachedMemoryStore store = full_store();
  for (auto _ : state) {
    // The query uses none of the 16 episode words.
    benchmark::DoNotOptimize(store.find_backstory(u"Did you ever meet a goose at the fair before?"));
  }
}
BENCHMARK(BM_FindBackstory);

}  // namespace
}  // namespace pimlet
