/*
 * Builds the memory store's construction options from a data folder and writes the
 * memory-state.json text. memory_options sets the fixed options (cap, seeding, random source,
 * clock, seed text) and then reads memories.json and memory-state.json. Any failure in either read
 * is rethrown by refuse_memory_file with that file's path, stopping construction. The state file's
 * text is passed on unparsed here.
 */
#include "memory/memory_state.h"

#include <chrono>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "memory/memories_file.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// The record cap of pruning: unprotected records kept.
constexpr std::size_t kRecordCap = 160;

double random_unit() {
  // One engine per thread, seeded once from random_device; draws fall in [0, 1).
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

double wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Milliseconds since the system clock's epoch, as a double.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

std::string memory_selection_json(const CachedMemoryStore& store) {
  // The plain JSON object type keeps members in byte order of their names; the UTF-16 conversion
  // turns a lone surrogate into U+FFFD, so the text is always valid UTF-8.
  nlohmann::json pending = nlohmann::json::array();
  for (const PendingUtterance& utterance : store.pending) {
    nlohmann::json entry = nlohmann::json::object();
    entry["id"] = js_text::utf16_to_utf8(utterance.id);
    entry["text"] = js_text::utf16_to_utf8(utterance.text);
    pending.push_back(std::move(entry));
  }
  nlohmann::json selected = nlohmann::json::array();
  // Only the keys of the saved records are written, not their texts.
  for (const MemoryRecord& record : store.saved) selected.push_back(js_text::utf16_to_utf8(record.key));
  nlohmann::json document = nlohmann::json::object();
  document["pending"] = std::move(pending);
  document["selected"] = std::move(selected);
  document["topic"] = js_text::utf16_to_utf8(store.topic);
  return document.dump();
}

std::string load_memory_state_file(const std::filesystem::path& file) {
  // A missing file gives the empty string.
  return read_memory_file(file, kMemoryStateFileLimit, "Unreadable memory state file; refusing to replace it.")
      .value_or(std::string());
}

CachedMemoryStore::CachedOptions memory_options(const std::filesystem::path& data_dir, std::string_view seed_text) {
  CachedMemoryStore::CachedOptions options;
  options.cap = kRecordCap;
  options.backstory_seeding = true;
  options.random = random_unit;
  options.clock = wall_clock_ms;
  options.seed_text = js_text::utf8_to_utf16(seed_text);
  // With no data folder nothing is read, so records and state text stay empty.
  if (data_dir.empty()) return options;
  const std::filesystem::path memories = data_dir / "memories.json";
  const std::filesystem::path state = data_dir / "memory-state.json";
  try {
    options.records = load_memories_file(memories);
  } catch (...) {
    // Called inside the handler because refuse_memory_file rethrows the active exception.
    refuse_memory_file(memories);
  }
  try {
    options.memory_state_text = load_memory_state_file(state);
  } catch (...) {
    refuse_memory_file(state);
  }
  return options;
}

}  // namespace pimlet
