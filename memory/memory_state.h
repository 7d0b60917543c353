#pragma once

// memory-state.json: the pending human turns, the topic and the keys of the saved memories between
// runs, and the store options read from the data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "memory/cached_memory_store.h"

namespace pimlet {

// Largest memory-state.json read; the store writes a few kilobytes at most.
inline constexpr std::uintmax_t kMemoryStateFileLimit = 1u << 20;

// The memory-state.json text of the store: compact UTF-8, members in byte order of their names.
std::string memory_selection_json(const CachedMemoryStore& store);

// The content of the memory-state.json at path: empty when it is missing. Anything that is not a
// readable regular file within the limit throws UnsupportedMemoryFile, so the state is never replaced
// by an empty one.
std::string load_memory_state_file(const std::filesystem::path& file);

// The store's options for a data folder (none read when it is empty). Throws what reading
// memories.json or memory-state.json throws: a file the store cannot take must stop the construction
// so that it is never overwritten.
CachedMemoryStore::CachedOptions memory_options(const std::filesystem::path& data_dir, std::string_view seed_text);

}  // namespace pimlet
