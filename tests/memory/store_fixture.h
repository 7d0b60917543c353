#pragma once

// Small record lists and stores for the memory store's tests.

#include <string>
#include <utility>
#include <vector>

#include "memory/cached_memory_store.h"
#include "memory/memory_record.h"

namespace pimlet::test {

inline MemoryRecord memory(std::u16string key, std::u16string text, int importance = 3, std::u16string kind = u"fact",
                           std::u16string source = u"human") {
  MemoryRecord record;
  record.key = std::move(key);
  record.text = std::move(text);
  record.kind = std::move(kind);
  record.source = std::move(source);
  record.importance = importance;
  return record;
}

// A store without backstory seeding or clock, so only the given records are in it.
inline CachedMemoryStore::CachedOptions store_options(std::vector<MemoryRecord> records, std::string state = {}) {
  CachedMemoryStore::CachedOptions options;
  options.cap = 160;
  options.records = std::move(records);
  options.memory_state_text = std::move(state);
  return options;
}

inline std::vector<std::u16string> saved_keys(const CachedMemoryStore& store) {
  std::vector<std::u16string> keys;
  for (const MemoryRecord& record : store.saved) keys.push_back(record.key);
  return keys;
}

}  // namespace pimlet::test
