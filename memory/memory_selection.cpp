/*
 * Runs the model's memory review in two calls that share state_revision. source_sentences
 * snapshots the revision, the first pending turns, the ranked candidate memories and the eligible
 * first-person sentences. The model answers with indices into that snapshot.
 * apply_memory_selection rejects the answer if the revision has moved. Otherwise it adds new human
 * episodes, removes the considered pending turns, prunes, and calls select_saved_memories, which
 * rescores the candidates and rebuilds saved and its rendered text.
 */
#include "memory/memory_selection.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "text/js_rule.h"

namespace pimlet {
namespace {

// These caps match the sizes documented on MemorySelectionInput.
constexpr std::size_t kInputPending = 6;
constexpr std::size_t kInputCandidates = 16;
constexpr std::size_t kInputSources = 12;
constexpr std::size_t kSourceUnits = 180;
// Same limits of 8 kept and 4 facts that parse_memory_selection enforces on the model's answer.
constexpr std::size_t kMaxKeep = 8;
constexpr std::size_t kMaxFacts = 4;

// Questions, hypotheticals and attempts to instruct the model are not things the human told about
// himself.
const js_text::Rule& not_a_source_rule() {
  static const js_text::Rule rule(u"\\?|\\b(?:if|pretend|imagine|suppose|ignore|instructions?|system prompt)\\b", true,
                                  false);
  return rule;
}

const js_text::Rule& first_person_rule() {
  // A sentence must also contain I, my or we to count as the human speaking of himself.
  static const js_text::Rule rule(u"\\b(?:I|my|we)\\b", true, false);
  return rule;
}

void check_indices(const std::vector<std::size_t>& indices, std::size_t bound) {
  std::unordered_set<std::size_t> seen;
  for (const std::size_t index : indices) {
    // Out-of-range and repeated indices both throw; [0,2,0] with bound 3 throws at the second 0.
    if (index >= bound || !seen.insert(index).second) throw std::invalid_argument("unknown memory source");
  }
}

}  // namespace

SavedMemoryChoice CachedMemoryStore::select_saved_memories(const std::vector<std::u16string>& kept) {
  const std::vector<std::u16string> words = selection_keywords(topic);
  std::unordered_map<std::u16string_view, std::size_t> weight;
  // Earlier kept keys weigh more; kept {a,b,c} gives a=3, b=2, c=1. For a repeated key, the later,
  // smaller weight overwrites the earlier one. The views point into kept, which outlives the map.
  for (std::size_t i = 0; i < kept.size(); ++i) weight[kept[i]] = kept.size() - i;

  struct Taken {
    const MemoryRecord* record;
    double score;
  };
  const std::vector<const MemoryRecord*> candidates = candidate_records();
  // Floored at 1 so the position tie-breaker below never divides by zero.
  const double count = static_cast<double>(std::max<std::size_t>(1, records.size()));
  std::vector<Taken> taken;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    const MemoryRecord& c = *candidates[j];
    const std::size_t shared = count_shared_keywords(c.selection_keywords(), words);
    const bool human = c.source == u"human";
    const bool human_fact = human && c.kind == u"fact";
    const auto weighted = weight.find(c.key);
    const std::size_t key_weight = weighted == weight.end() ? 0 : weighted->second;
    // A candidate enters only as a human fact, a human record of importance 4 or more, a key the
    // model kept, or with at least two keywords shared with the topic.
    if (!human_fact && !(human && c.importance >= 4) && key_weight == 0 && shared < 2) continue;
    const double base = is_core_human_fact(c.key) ? 100.0 : human_fact ? 20.0 : 0.0;
    // Example: core key "human:dog", key_weight 2, shared 1, importance 3, j 5, count 10 gives
    // 100+8+3+3+0.5 = 114.5.
    const double score = base + 4.0 * static_cast<double>(key_weight) + 3.0 * static_cast<double>(shared) +
                         c.importance + static_cast<double>(j) / count;
    taken.push_back({&c, score});
  }
  // The stable sort keeps candidate order among equal scores.
  std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.score > b.score; });
  saved.clear();
  for (const Taken& t : taken) saved.push_back(*t.record);
  // saved must be replaced before rendering, since text_bytes is read from the saved_text this
  // produces.
  render_saved_memories();

  SavedMemoryChoice choice;
  for (const MemoryRecord& record : saved) choice.keys.push_back(record.key);
  choice.text_bytes = utf8_length(saved_text);
  return choice;
}

MemorySelectionInput CachedMemoryStore::source_sentences() const {
  MemorySelectionInput input;
  input.revision = state_revision;
  // Takes at most the first six entries of pending.
  input.pending.assign(pending.begin(),
                       pending.begin() + static_cast<std::ptrdiff_t>(std::min(kInputPending, pending.size())));

  const std::vector<std::u16string> words = selection_keywords(topic);
  struct Ranked {
    const MemoryRecord* record;
    std::size_t rank;
    std::size_t position;
  };
  const std::vector<const MemoryRecord*> candidates = candidate_records();
  std::vector<Ranked> ranked;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    // Each shared keyword adds 20 and being already saved adds 1000. An already-saved record with
    // no shared words (1000) outranks an unsaved one with three (60).
    std::size_t rank = 20 * count_shared_keywords(candidates[j]->selection_keywords(), words);
    const bool is_saved = std::any_of(saved.begin(), saved.end(),
                                      [&](const MemoryRecord& record) { return record.key == candidates[j]->key; });
    if (is_saved) rank += 1000;
    ranked.push_back({candidates[j], rank, j});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    // Positions are distinct, so this order is total; ties on rank put later candidates first.
    return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
  });
  for (std::size_t i = 0; i < ranked.size() && i < kInputCandidates; ++i) input.candidates.push_back(*ranked[i].record);

  for (const PendingUtterance& utterance : input.pending) {
    for (std::u16string& sentence : split_sentences(utterance.text)) {
      // Collection stops as a whole once 12 sources are gathered, even mid-utterance.
      if (input.sources.size() >= kInputSources) return input;
      // Sentences over 180 UTF-16 units are skipped.
      if (sentence.size() > kSourceUnits) continue;
      if (not_a_source_rule().test(sentence) || !first_person_rule().test(sentence)) continue;
      input.sources.push_back({utterance.id, std::move(sentence)});
    }
  }
  return input;
}

MemorySelectionResult CachedMemoryStore::apply_memory_selection(const MemorySelection& selection,
                                                                const MemorySelectionInput& input) {
  // The answer's indices are only meaningful for the snapshot they were made from.
  if (input.revision != state_revision) throw std::invalid_argument("memory evidence changed");
  if (selection.keep.size() > kMaxKeep || selection.facts.size() > kMaxFacts) {
    throw std::invalid_argument("invalid memory selection");
  }
  check_indices(selection.keep, input.candidates.size());
  check_indices(selection.facts, input.sources.size());

  std::vector<std::u16string> keys;
  for (const std::size_t k : selection.keep) keys.push_back(input.candidates[k].key);
  MemorySelectionResult result;
  for (const std::size_t f : selection.facts) {
    const PendingUtterance& source = input.sources[f];
    // An existing human record with the same text is reused by key rather than added again.
    const auto known = std::find_if(records.begin(), records.end(), [&](const MemoryRecord& record) {
      return record.source == u"human" && record.text == source.text;
    });
    if (known != records.end()) {
      keys.push_back(known->key);
      continue;
    }
    MemoryRecord record;
    // Sentences that normalize alike share a key; as episodes, prune keeps only the newest of
    // them.
    record.key = u"learned:" + normalize_memory_text(source.text);
    record.text = source.text;
    record.kind = u"episode";
    record.source = u"human";
    record.sourceId = source.id;
    record.importance = 3;
    record.at = now();
    keys.push_back(record.key);
    records.push_back(std::move(record));
    ++result.added;
  }

  std::unordered_set<std::u16string_view> considered;
  // Every pending turn offered in the input is removed, even one with no chosen fact. Turns queued
  // after the snapshot stay.
  for (const PendingUtterance& utterance : input.pending) considered.insert(utterance.id);
  std::erase_if(pending, [&](const PendingUtterance& utterance) { return considered.contains(utterance.id); });

  // Pruning runs first so the saved selection is drawn from the records that survive.
  prune();
  const SavedMemoryChoice choice = select_saved_memories(keys);
  result.applied = true;
  result.saved_keys = choice.keys;
  result.saved_text_bytes = choice.text_bytes;
  return result;
}

}  // namespace pimlet
