#pragma once

// Diagnostic dumps of typing prefills: with "PIMLET_DUMP_PREFILL" naming a folder, each prefill writes
// a numbered file that shows where the cached base ends and the freshly computed text begins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pimlet {

// The dump folder, read from the environment once per process; none when unset or empty.
const std::optional<std::filesystem::path>& prefill_dump_dir();

// Writes "NNNN-prefill.txt" (numbered from 1 across the process) into the dump folder; does nothing
// without one.
void write_prefill_dump(std::string_view text, std::size_t block_length, std::uint64_t live_turns,
                        std::uint64_t live_tokens);

}  // namespace pimlet
