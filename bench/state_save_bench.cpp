// What one memories save costs the transport thread: building memories.json and memory-state.json
// for a full store of 160 records and handing both to the writer, whose thread writes them.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "conversation/json_file_writer.h"
#include "memory/cached_memory_store.h"
#include "memory/memories_file.h"
#include "memory/memory_state.h"

namespace pimlet {
namespace {

// Fills the store exactly to its 160-record cap, with seeding options set as for a summoned
// companion.
CachedMemoryStore full_store() {
  MemoryStore::Options options;
  options.cap = 160;
  options.backstory_seeding = true;
  options.seed_text = u"summoning:bench";
  for (int i = 0; i < 160; ++i) {
    MemoryRecord record;
    // Keys are "fact:" plus letter i % 26 plus digit i / 26, so the 160 keys run a0 … z0, a1 … up
    // to d6, and none repeat.
    record.key = u"fact:" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + std::u16string(1, u'0' + i / 26);
    record.text = u"The human likes the garden, the river and long walks on a winter evening, number " +
                  std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
    record.kind = u"fact";
    record.source = i % 2 == 0 ? u"human" : u"world";
    record.importance = 2 + i % 5;
    // Timestamps step by one per record, so no two records share an `at`.
    record.at = 1.7e12 + i;
    options.records.push_back(std::move(record));
  }
  return CachedMemoryStore(std::move(options));
}

void BM_SaveMemories(benchmark::State& state) {
  CachedMemoryStore store = full_store();
  std::string folder_pattern = (std::filesystem::temp_directory_path() / "pimlet-save-bench-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, which is why the string's own buffer is
  // passed. On failure the benchmark is skipped before anything is written.
  if (mkdtemp(folder_pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder(folder_pattern);
  {
    JsonFileWriter writer;
    writer.start();
    // Each iteration builds both JSON texts and enqueues them. The writer's own thread does the
    // file writes.
    for (auto _ : state) {
      writer.enqueue((folder / "memories.json").string(), memories_json_text(store.records));
      writer.enqueue((folder / "memory-state.json").string(), memory_selection_json(store));
    }
    // The writer is stopped and its scope closed before remove_all deletes the folder it writes
    // into.
    writer.stop();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveMemories);

}  // namespace
}  // namespace pimlet
