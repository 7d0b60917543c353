/*
 * Holds the long-term memory records, with pruning, recall and rendering for prompts. The
 * constructor merges seeded backstory into the loaded records. prune drops duplicate keys and then
 * trims unprotected records to the cap; backstory and the two game records are protected.
 * recall_memories scores the newest record of each non-backstory key by keyword overlap and
 * importance. recall_for_prompt and related_memories render its picks as text blocks.
 */
#include "memory/memory_store.h"

#include <algorithm>
#include <unordered_map>

#include "memory/backstory.h"
#include "memory/memory_text.h"
#include "text/js_json.h"
#include "text/js_rule.h"

namespace pimlet {
namespace {

bool is_backstory(const MemoryRecord& record) { return record.source == u"backstory"; }

bool is_protected(const MemoryRecord& record) { return is_backstory(record) || record.is_game_record(); }

std::u16string render_block(std::u16string_view heading, const std::vector<const MemoryRecord*>& listed) {
  std::u16string text(heading);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) text += u'\n';
    text += render_memory_line(*listed[i]);
  }
  text += u'\n';
  return text;
}

}  // namespace

MemoryStore::MemoryStore(Options options)
    : records(std::move(options.records)),
      cap(options.cap),
      backstory_seeding(options.backstory_seeding),
      random(std::move(options.random)),
      clock(std::move(options.clock)) {
  // Without a random source, every draw is 0.
  if (!random) random = [] { return 0.0; };
  std::vector<MemoryRecord> existing;
  for (const MemoryRecord& record : records) {
    // Copies of the loaded backstory records are handed to seeding.
    if (is_backstory(record)) existing.push_back(record);
  }
  if (backstory_seeding) {
    std::vector<MemoryRecord> seeded = seed_backstory(random, existing, now(), options.seed_text);
    for (MemoryRecord& record : records) {
      if (!is_backstory(record)) continue;
      const auto same =
          std::find_if(seeded.begin(), seeded.end(), [&](const MemoryRecord& seed) { return seed.key == record.key; });
      // A loaded backstory record whose key the seeding returned is replaced by the seeded
      // version.
      if (same != seeded.end()) record = *same;
    }
    // Seeded entries from index existing.size() onward are appended as new records.
    for (std::size_t i = existing.size(); i < seeded.size(); ++i) records.push_back(std::move(seeded[i]));
  }
  for (const MemoryRecord& record : records) {
    // Called only to fill the text_keywords cache ahead of use.
    if (is_backstory(record)) record.text_keywords();
  }
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::reset(std::u16string_view seed_text) {
  if (backstory_seeding) {
    // Reset drops every record, human ones included, leaving fresh backstory or nothing.
    records = seed_backstory(random, {}, now(), seed_text);
  } else {
    records.clear();
  }
  for (const MemoryRecord& record : records) record.text_keywords();
}

void MemoryStore::prune() {
  std::unordered_map<std::u16string, std::size_t> seen;
  std::vector<bool> keep(records.size(), true);
  // Walks newest to oldest, so the newest copies are counted first. A fact keeps its two newest
  // copies and other kinds keep one; a fact key at positions 1, 4 and 7 keeps 7 and 4.
  for (std::size_t i = records.size(); i-- > 0;) {
    const std::size_t count = ++seen[records[i].key];
    const std::size_t allowance = records[i].kind == u"fact" ? 2 : 1;
    keep[i] = count <= allowance;
  }
  std::vector<MemoryRecord> kept;
  kept.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(records[i]));
  }
  records = std::move(kept);

  const std::size_t protected_count =
      static_cast<std::size_t>(std::count_if(records.begin(), records.end(), is_protected));
  // Removes one lowest-importance unprotected record per pass; on a tie the earliest goes, because
  // of the strict comparison.
  while (records.size() > protected_count + cap) {
    auto lowest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (is_protected(*it)) continue;
      if (lowest == records.end() || it->importance < lowest->importance) lowest = it;
    }
    if (lowest == records.end()) break;
    records.erase(lowest);
  }
}

std::u16string MemoryStore::recall_for_prompt(std::u16string_view query) {
  std::vector<const MemoryRecord*> listed;
  for (const MemoryRecord& record : records) {
    // Game records are listed first; recalled records already listed are not repeated.
    if (record.is_game_record()) listed.push_back(&record);
  }
  for (const MemoryRecord* record : recall_memories(*this, query, 6, false)) {
    if (std::find(listed.begin(), listed.end(), record) == listed.end()) listed.push_back(record);
  }
  if (listed.empty()) return {};
  return render_block(u"RECALLED\n", listed);
}

std::u16string MemoryStore::related_memories(std::u16string_view event_text) {
  static const js_text::Rule picture_words(
      u"\\b(?:this|with|from|there|some|into|has|its|are|for|picture|painting|photo|image)\\b", true, false);
  // Picture words are removed so "photo" or "this" alone cannot link an event to a memory.
  const std::u16string cleaned = replace_all_matches(event_text, picture_words, u"");
  // At most two memories, and only ones sharing a keyword with the event.
  const std::vector<const MemoryRecord*> related = recall_memories(*this, cleaned, 2, true);
  if (related.empty()) return {};
  return render_block(u"RELATED MEMORIES (a possible connection, not proof of a shared experience)\n", related);
}

std::vector<const MemoryRecord*> recall_memories(const MemoryStore& store, std::u16string_view query, std::size_t count,
                                                 bool drop_unrelated) {
  const std::vector<std::u16string> query_words = memory_keywords(query);
  // Keys in order of first appearance, each with its newest record.
  std::unordered_map<std::u16string_view, std::size_t> position;
  std::vector<const MemoryRecord*> newest;
  for (const MemoryRecord& record : store.records) {
    if (is_backstory(record)) continue;
    const auto [it, added] = position.try_emplace(record.key, newest.size());
    if (added) {
      newest.push_back(&record);
    } else {
      newest[it->second] = &record;
    }
  }
  struct Candidate {
    const MemoryRecord* record;
    double score;
  };
  const double n = static_cast<double>(std::max<std::size_t>(1, store.records.size()));
  std::vector<Candidate> candidates;
  candidates.reserve(newest.size());
  for (std::size_t i = 0; i < newest.size(); ++i) {
    const std::size_t shared = count_shared_keywords(newest[i]->keywords(), query_words);
    if (drop_unrelated && shared == 0) continue;
    // i < newest.size() <= n, so i/n stays below 1 and only breaks ties, favouring later keys.
    // Shared 1, importance 3, i 2, n 10 gives 12+3+0.2 = 15.2.
    const double score = 12.0 * static_cast<double>(shared) + newest[i]->importance + static_cast<double>(i) / n;
    candidates.push_back({newest[i], score});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<const MemoryRecord*> chosen;
  for (std::size_t i = 0; i < candidates.size() && i < count; ++i) chosen.push_back(candidates[i].record);
  return chosen;
}

std::u16string render_memory_line(const MemoryRecord& record) {
  // Human records read "- Human said: " and others "- Observed: ", each followed by the text as a
  // quoted JS string literal.
  return std::u16string(u"- ") + (record.source == u"human" ? u"Human said: " : u"Observed: ") +
         js_text::quote_js_string(record.text);
}

}  // namespace pimlet
