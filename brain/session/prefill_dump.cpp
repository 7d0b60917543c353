/*
 * Writes diagnostic copies of typing-prefill prompts into a folder named by the
 * PIMLET_DUMP_PREFILL environment variable. prefill_dump_dir reads the variable once, on first
 * use, and keeps the result. write_prefill_dump does nothing without a folder; otherwise write_to
 * names a file from a process-wide counter and writes the prompt in two parts, split at
 * block_length, each after a banner line.
 */
#include "brain/session/prefill_dump.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "brain/runtime/runtime_log.h"

namespace pimlet {
namespace {

// Shared by all threads. The pre-increment numbers the first dump 1, and the atomic increment
// keeps two concurrent dumps from taking the same number.
std::atomic<std::uint64_t> dump_counter{0};

void write_to(const std::filesystem::path& folder, std::string_view text, std::size_t block_length,
              std::uint64_t live_turns, std::uint64_t live_tokens) {
  char name[32];
  // The leading slash joins the name to the folder as plain text. %04llu pads to four digits, so
  // counter 7 gives "/0007-prefill.txt", and larger counts just grow longer.
  std::snprintf(name, sizeof name, "/%04llu-prefill.txt", static_cast<unsigned long long>(++dump_counter));
  std::ofstream out(folder.string() + name, std::ios::binary);
  // substr clamps, so a block_length past the end takes the whole text and leaves the rest empty.
  const std::string_view block = text.substr(0, block_length);
  out << "~~~~~~~~ live turns before this one: " << live_turns << " (" << live_tokens << " tokens) ~~~~~~~~\n";
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out << "~~~~~~~~ cached base ends here; the rest is computed now ~~~~~~~~\n";
  const std::string_view rest = text.substr(block.size());
  out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
}

}  // namespace

const std::optional<std::filesystem::path>& prefill_dump_dir() {
  // A function-local static is initialised once, thread-safely, so later changes to the
  // environment are not seen.
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const std::string value = llama::env_text("PIMLET_DUMP_PREFILL");
    if (value.empty()) return std::nullopt;
    return std::filesystem::path(value);
  }();
  return folder;
}

void write_prefill_dump(std::string_view text, std::size_t block_length, std::uint64_t live_turns,
                        std::uint64_t live_tokens) {
  const auto& folder = prefill_dump_dir();
  if (folder) write_to(*folder, text, block_length, live_turns, live_tokens);
}

}  // namespace pimlet
