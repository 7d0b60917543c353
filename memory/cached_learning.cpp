// The conversation's store learning from a human turn: pets, studies, the pending turn and the refreshed
// saved memories on top of the base learning.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/cached_memory_store.h"
#include "memory/learning_rules.h"
#include "memory/learning_source.h"
#include "memory/memory_text.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// Only the newest 24 pending turns are kept.
constexpr std::size_t pending_limit = 24;

struct Learned {
  std::u16string key;
  std::int32_t importance = 0;
};

std::optional<Learned> learn_pet_or_study(std::u16string_view stripped) {
  // Pet statements are checked first: key "human:" plus the lower-cased first group at importance
  // 4; a study gives "human:learning:" plus normalized text at importance 3.
  if (const js_text::Match pet = learning_rules::pet().match(stripped, 0); pet.matched) {
    return Learned{u"human:" + js_text::lower(pet.group(stripped, 1)), 4};
  }
  if (const js_text::Match study = learning_rules::study().match(stripped, 0); study.matched) {
    return Learned{u"human:learning:" + normalize_memory_text(study.group(stripped, 1)), 3};
  }
  return std::nullopt;
}

}  // namespace

void CachedMemoryStore::learn_from_utterance(std::u16string_view text, std::u16string_view source_id,
                                             std::u16string_view source) {
  // Other sources and blank text return before the base learning, so nothing changes and
  // state_revision stays.
  if (!is_learning_source(source)) return;
  std::u16string words = collapse_whitespace(text);
  if (words.empty()) return;
  MemoryStore::learn_from_utterance(text, source_id, source);

  for (std::u16string& s : split_sentences(words)) {
    if (learning_rules::not_a_statement().test(s)) continue;
    // The correction prefix is removed only for matching; the stored text is the whole sentence.
    const std::u16string stripped = replace_all_matches(s, learning_rules::correction_prefix(), u"");
    std::optional<Learned> learned = learn_pet_or_study(stripped);
    if (!learned) continue;
    // Duplicates are checked per turn: the same key from a later source id adds a new record, and
    // the newest one becomes the key's candidate.
    const bool known = std::any_of(records.begin(), records.end(), [&](const MemoryRecord& record) {
      return record.sourceId == source_id && record.key == learned->key;
    });
    if (known) continue;
    MemoryRecord record;
    record.key = std::move(learned->key);
    record.text = std::move(s);
    record.kind = u"fact";
    record.source = u"human";
    record.sourceId = std::u16string(source_id);
    record.importance = learned->importance;
    record.at = now();
    records.push_back(std::move(record));
  }

  // Learning the same source id again moves its turn to the end with the new text.
  std::erase_if(pending, [&](const PendingUtterance& entry) { return entry.id == source_id; });
  pending.push_back({std::u16string(source_id), words});
  if (pending.size() > pending_limit) pending.erase(pending.begin(), pending.end() - pending_limit);
  topic = std::move(words);
  ++state_revision;

  // A saved key shows its newest record; a key with no candidate left leaves the saved list.
  const std::vector<MemoryRecord*> candidates = saved_memory_candidates();
  std::vector<MemoryRecord> refreshed;
  for (const MemoryRecord& old : saved) {
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const MemoryRecord* candidate) { return candidate->key == old.key; });
    // Order is kept and no new keys join; each entry is a copy of the newest record.
    if (found != candidates.end()) refreshed.push_back(**found);
  }
  saved = std::move(refreshed);
  render_saved_memories();
  // saved holds copies, so records removed by prune still show there until the next refresh.
  prune();
}

}  // namespace pimlet
