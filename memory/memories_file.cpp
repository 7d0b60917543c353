/*
 * Loads and saves the memories.json store. Loading goes through read_memory_file, which turns a
 * platform read failure into UnsupportedMemoryFile; read_memories_file then parses the bytes and
 * keeps each element that has a string key and text. Callers invoke refuse_memory_file from inside
 * a catch block; it rethrows the active error with the file path in front. memories_json_text
 * writes version 1 and the records array, adding the backstory-only members just for backstory
 * records.
 */
#include "memory/memories_file.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "platform/regular_file.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

constexpr const char* kUnsupported = "Unsupported memory file; refusing to replace it.";

std::string utf8(const std::u16string& text) { return js_text::utf16_to_utf8(text); }

}  // namespace

std::vector<MemoryRecord> read_memories_file(std::string_view text) {
  const auto document = parse_json<nlohmann::json>(text);
  const std::int32_t version = read_integer_member(document, "version");
  const auto records = document.find("records");
  // Only version 1 with a records array is accepted; {"version":2,"records":[]} is refused rather
  // than read as an empty store, so it is never overwritten.
  if (version != 1 || records == document.end() || !records->is_array()) throw UnsupportedMemoryFile(kUnsupported);
  std::vector<MemoryRecord> result;
  result.reserve(records->size());
  for (const nlohmann::json& element : *records) {
    if (!element.is_object()) continue;
    const auto key = element.find("key");
    const auto body = element.find("text");
    // Elements lacking a string key or text are skipped rather than failing the load; the other
    // members are read by read_memory_record, which can still throw for a wrong type.
    if (key == element.end() || !key->is_string() || body == element.end() || !body->is_string()) continue;
    result.push_back(read_memory_record(element));
  }
  return result;
}

std::optional<std::string> read_memory_file(const std::filesystem::path& file, std::uintmax_t limit,
                                            const char* unreadable) {
  try {
    return platform::read_state_file(file, limit);
  } catch (const platform::UnreadableStateFile&) {
    // The caller's message replaces the platform error, so memories.json and memory-state.json
    // each report their own refusal text.
    throw UnsupportedMemoryFile(unreadable);
  }
}

void refuse_memory_file(const std::filesystem::path& file) {
  const std::string named = file.string() + ": ";
  constexpr const char* kKept = "; refusing to replace it.";
  try {
    // Rethrows the exception being handled, which is why this must run inside a catch; types
    // matched by none of the handlers below propagate unchanged.
    throw;
  } catch (const UnsupportedMemoryFile& error) {
    // UnsupportedMemoryFile messages already end in the refusal phrase, so only the path is
    // prefixed; parse and library errors get kKept appended as well.
    throw UnsupportedMemoryFile(named + error.what());
  } catch (const JsonParseError& error) {
    throw JsonParseError(named + error.what() + kKept);
  } catch (const nlohmann::json::exception& error) {
    throw UnsupportedMemoryFile(named + error.what() + kKept);
  }
}

std::vector<MemoryRecord> load_memories_file(const std::filesystem::path& file) {
  const std::optional<std::string> bytes =
      read_memory_file(file, kMemoriesFileLimit, "Unreadable memory file; refusing to replace it.");
  // A missing or zero-byte file gives an empty store instead of a parse error on empty text.
  if (!bytes || bytes->empty()) return {};
  return read_memories_file(*bytes);
}

std::string memories_json_text(const std::vector<MemoryRecord>& records) {
  // The plain JSON object type keeps members in byte order of their names.
  nlohmann::json list = nlohmann::json::array();
  for (const MemoryRecord& record : records) {
    const bool backstory = record.source == u"backstory";
    nlohmann::json object = nlohmann::json::object();
    object["at"] = record.at;
    object["importance"] = record.importance;
    object["key"] = utf8(record.key);
    object["kind"] = utf8(record.kind);
    object["source"] = utf8(record.source);
    object["text"] = utf8(record.text);
    // sourceId is written when it is non-empty, and always for backstory and human records, even
    // when empty.
    if (!record.sourceId.empty() || backstory || record.source == u"human") object["sourceId"] = utf8(record.sourceId);
    if (backstory) {
      object["feeling"] = utf8(record.feeling);
      object["id"] = utf8(record.id);
      object["intention"] = utf8(record.intention);
      object["thread"] = utf8(record.thread);
      // A zero recallOrder or revision is left out of the object.
      if (record.recallOrder != 0) object["recallOrder"] = record.recallOrder;
      if (record.revision != 0) object["revision"] = record.revision;
      nlohmann::json tags = nlohmann::json::array();
      for (const std::u16string& tag : record.tags) tags.push_back(utf8(tag));
      object["tags"] = std::move(tags);
    }
    list.push_back(std::move(object));
  }
  nlohmann::json document = nlohmann::json::object();
  document["records"] = std::move(list);
  document["version"] = 1;
  return document.dump();
}

}  // namespace pimlet
