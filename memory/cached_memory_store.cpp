#include "memory/cached_memory_store.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

MemoryStore::Options base_options(MemoryStore::Options& options) { return std::move(options); }

}  // namespace

CachedMemoryStore::CachedMemoryStore(MemoryStore::Options options) : CachedMemoryStore(CachedOptions{std::move(options), {}}) {}

CachedMemoryStore::CachedMemoryStore(CachedOptions options) : MemoryStore(base_options(options)) {
  const std::string state_text = std::move(options.memory_state_text);
  const nlohmann::json document =
      state_text.empty() ? nlohmann::json::object() : parse_json<nlohmann::json>(state_text);
  if (document.is_object()) {
    const auto list = document.find("pending");
    if (list != document.end() && list->is_array()) {
      for (const nlohmann::json& element : *list) {
        PendingUtterance utterance;
        utterance.id = read_text_member(element, "id");
        utterance.text = read_text_member(element, "text");
        pending.push_back(std::move(utterance));
      }
    }
  }
  topic = read_text_member(document, "topic");
  select_saved_memories({});

  const auto selected = document.find("selected");
  if (selected == document.end() || !selected->is_array() || selected->empty()) return;
  std::unordered_map<std::u16string_view, const MemoryRecord*> by_key;
  for (const MemoryRecord* candidate : candidate_records()) by_key.emplace(candidate->key, candidate);
  saved.clear();
  for (const nlohmann::json& element : *selected) {
    const auto found = by_key.find(json_text(element));
    if (found != by_key.end()) saved.push_back(*found->second);
  }
  render_saved_memories();
}

CachedMemoryStore::~CachedMemoryStore() = default;

std::vector<const MemoryRecord*> CachedMemoryStore::candidate_records() const {
  std::unordered_map<std::u16string_view, std::size_t> position;
  std::vector<const MemoryRecord*> newest;
  for (const MemoryRecord& record : records) {
    if (record.source == u"backstory" || record.is_game_record()) continue;
    const auto [it, added] = position.try_emplace(record.key, newest.size());
    if (added) {
      newest.push_back(&record);
    } else {
      newest[it->second] = &record;
    }
  }
  return newest;
}

std::vector<MemoryRecord*> CachedMemoryStore::saved_memory_candidates() {
  std::vector<MemoryRecord*> result;
  for (const MemoryRecord* record : candidate_records()) result.push_back(const_cast<MemoryRecord*>(record));
  return result;
}

void CachedMemoryStore::prune() {
  for (MemoryRecord& record : records) {
    if (!is_core_human_fact(record.key)) continue;
    record.importance = std::max(record.importance, record.key == u"human:name" ? 6 : 5);
  }
  MemoryStore::prune();
}

void CachedMemoryStore::reset(std::u16string_view seed_text) {
  persona.clear();
  pending.clear();
  saved.clear();
  saved_text.clear();
  topic.clear();
  ++state_revision;
  MemoryStore::reset(seed_text);
}

}  // namespace pimlet
