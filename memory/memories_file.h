#pragma once

// memories.json: the memory store's records between runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_record.h"

namespace pimlet {

// A file the store must not be built from, nor overwritten: "Unsupported memory file; refusing to replace
// it." for another version or shape, "Unreadable memory file; refusing to replace it." for a path that
// is not a readable regular file.
class UnsupportedMemoryFile : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Largest memories.json read; a store of its usual size takes well under a megabyte.
inline constexpr std::uintmax_t kMemoriesFileLimit = 16u << 20;

// The records of a memories.json text, in file order. Throws JsonParseError for text that is not JSON
// (or nests too deep), the JSON library's type error for a wrongly typed member and
// UnsupportedMemoryFile for another version or shape. Elements that are not records with a string key
// and text are dropped.
std::vector<MemoryRecord> read_memories_file(std::string_view text);

// The records of the file at path: none when the file is missing or empty. Anything that is not a
// readable regular file (a FIFO, a folder, a file over the limit) throws UnsupportedMemoryFile, so no
// store is built that would overwrite it.
std::vector<MemoryRecord> load_memories_file(const std::filesystem::path& file);

// The bytes of a memory file: nothing when no file is at the path. Anything there that cannot be read
// whole within the limit throws UnsupportedMemoryFile with the message `unreadable`.
std::optional<std::string> read_memory_file(const std::filesystem::path& file, std::uintmax_t limit,
                                            const char* unreadable);

// Inside a catch of a failure to take the memory file at `file`: throws it again, led by the file's
// path, so the refused start says which file it keeps and why. UnsupportedMemoryFile and
// JsonParseError keep their type and the JSON library's own errors become UnsupportedMemoryFile;
// anything else goes on unchanged.
[[noreturn]] void refuse_memory_file(const std::filesystem::path& file);

// The memories.json text of the records: compact UTF-8, members in byte order of their names.
std::string memories_json_text(const std::vector<MemoryRecord>& records);

}  // namespace pimlet
