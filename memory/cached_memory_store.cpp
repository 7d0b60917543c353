/*
 * Builds the conversation store from its options and an optional saved-state JSON text, restoring
 * pending turns, the topic and the saved selection on top of the base store. candidate_indices
 * picks the newest record of each key, skipping backstory and game records, and feeds both the
 * restore and saved_memory_candidates. prune raises core human facts before the base prune, and
 * reset clears the cached state before the base reset.
 */
#include "memory/cached_memory_store.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "memory/member_reads.h"
#include "text/json_parse.h"

namespace pimlet {

CachedMemoryStore::CachedMemoryStore(MemoryStore::Options options)
    : CachedMemoryStore(CachedOptions{std::move(options), {}}) {}

CachedMemoryStore::CachedMemoryStore(CachedOptions options)
    : MemoryStore(static_cast<MemoryStore::Options&&>(options)) {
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
  // A selection with nothing kept is made first; a non-empty "selected" array then replaces it.
  select_saved_memories({});

  const auto selected = document.find("selected");
  if (selected == document.end() || !selected->is_array() || selected->empty()) return;
  std::unordered_map<std::u16string_view, const MemoryRecord*> by_key;
  // The string-view keys point into records, which must not change while the map is used; selected
  // keys without a candidate are skipped.
  for (const MemoryRecord* candidate : candidate_records()) by_key.emplace(candidate->key, candidate);
  saved.clear();
  for (const nlohmann::json& element : *selected) {
    const auto found = by_key.find(json_text(element));
    if (found != by_key.end()) saved.push_back(*found->second);
  }
  render_saved_memories();
}

CachedMemoryStore::~CachedMemoryStore() = default;

std::vector<std::size_t> CachedMemoryStore::candidate_indices() const {
  std::unordered_map<std::u16string_view, std::size_t> position;
  std::vector<std::size_t> newest;
  // Keys a, b, a at indices 0, 1, 2 give [2, 1]: order of first appearance, index of the last
  // record.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MemoryRecord& record = records[i];
    if (record.source == u"backstory" || record.is_game_record()) continue;
    const auto [it, added] = position.try_emplace(record.key, newest.size());
    if (added) {
      newest.push_back(i);
    } else {
      newest[it->second] = i;
    }
  }
  return newest;
}

std::vector<const MemoryRecord*> CachedMemoryStore::candidate_records() const {
  std::vector<const MemoryRecord*> result;
  for (const std::size_t i : candidate_indices()) result.push_back(&records[i]);
  return result;
}

std::vector<MemoryRecord*> CachedMemoryStore::saved_memory_candidates() {
  std::vector<MemoryRecord*> result;
  for (const std::size_t i : candidate_indices()) result.push_back(&records[i]);
  return result;
}

void CachedMemoryStore::prune() {
  for (MemoryRecord& record : records) {
    if (!is_core_human_fact(record.key)) continue;
    // Applied before the base prune so it sees the raised values: a name of importance 3 becomes
    // 6, another core fact 5, and higher values stay.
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
