/*
 * Compares texts sentence by sentence and scans them for words. split_block_sentences feeds
 * new_sentences and sentence_changes, which match sentences as exact strings through sets, so a
 * repeated sentence is found by any one copy. strip_contractions and unknown_capitalised_words
 * walk a text by matching a rule from a moving position. After an empty match they step one unit
 * on, so the same spot is not matched again. escape_regex stands apart and prefixes pattern
 * characters.
 */
#include "memory/sentence_compare.h"

#include <algorithm>
#include <set>

#include "memory/memory_text.h"
#include "memory/personality_tables.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {

namespace {

// Repeats collapse, so the set only answers whether a sentence occurs at all.
std::set<std::u16string> sentence_set(const std::vector<std::u16string>& sentences) {
  return {sentences.begin(), sentences.end()};
}

// Each occurrence counts on its own: sentences {"A.", "A.", "B."} against a set holding only "B."
// gives 2.
std::size_t count_missing(const std::vector<std::u16string>& sentences, const std::set<std::u16string>& present) {
  return static_cast<std::size_t>(std::count_if(sentences.begin(), sentences.end(), [&](const std::u16string& s) {
    return present.find(s) == present.end();
  }));
}

template <std::size_t N>
bool listed(const std::array<std::u16string_view, N>& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Sentences are kept exactly as split_sentences returns them; only those that trim to nothing are
// dropped. Later comparisons therefore see any inner spacing.
std::vector<std::u16string> split_block_sentences(std::u16string_view text) {
  std::vector<std::u16string> sentences = split_sentences(js_text::trim_view(text));
  std::erase_if(sentences, [](const std::u16string& sentence) { return js_text::trim_view(sentence).empty(); });
  return sentences;
}

std::vector<std::u16string> new_sentences(std::u16string_view first, std::u16string_view second) {
  const std::set<std::u16string> old = sentence_set(split_block_sentences(first));
  std::vector<std::u16string> added;
  for (std::u16string& sentence : split_block_sentences(second)) {
    if (old.find(sentence) == old.end()) added.push_back(std::move(sentence));
  }
  return added;
}

SentenceChanges sentence_changes(std::u16string_view first, std::u16string_view second) {
  const std::vector<std::u16string> before = split_block_sentences(first);
  const std::vector<std::u16string> after = split_block_sentences(second);
  // The first count is added sentences, the second removed ones. Before "A. B." and after "A. C.
  // C." gives added 2 (C counted twice) and removed 1 (B).
  return {count_missing(after, sentence_set(before)), count_missing(before, sentence_set(after))};
}

std::u16string strip_contractions(std::u16string_view text) {
  std::u16string out;
  std::size_t position = 0;
  // The loop runs while position equals the size so a match at the very end is still tried. A
  // non-empty match is left out and the walk resumes at its end. An empty match copies the unit it
  // sits on and moves past it. Text between matches is copied through.
  while (position <= text.size()) {
    const js_text::Match found = contraction_rule().match(text, position);
    if (!found.matched) break;
    const auto [start, end] = found.groups[0];
    out.append(text.substr(position, start - position));
    if (end == start) {
      if (start < text.size()) out.push_back(text[start]);
      position = start + 1;
    } else {
      position = end;
    }
  }
  // Whatever follows the last match is kept unchanged.
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

// Known names are trimmed and lowercased, and empty ones are skipped. Lore names are added as
// stored. Each match's group 1 is checked in lowercase, but repeats are removed by its written
// form, so "Rex" and "REX" both come back. Words appear in order of first sighting across the
// evidence.
std::vector<std::u16string> unknown_capitalised_words(const std::vector<EvidenceItem>& evidence,
                                                      const std::vector<std::u16string>& known_names) {
  std::set<std::u16string> known(lore_names.begin(), lore_names.end());
  for (const std::u16string& name : known_names) {
    std::u16string lowered = js_text::lower(js_text::trim_view(name));
    if (!lowered.empty()) known.insert(std::move(lowered));
  }
  std::set<std::u16string> given;
  std::vector<std::u16string> words;
  for (const EvidenceItem& item : evidence) {
    const std::u16string_view text = js_text::trim_view(item.text);
    std::size_t position = 0;
    while (position <= text.size()) {
      const js_text::Match found = proper_name_rule().match(text, position);
      if (!found.matched) break;
      const auto [start, end] = found.groups[0];
      // Position advances before any skip below, so rejected words never stall the walk.
      position = end == start ? end + 1 : end;
      const std::u16string word(js_text::trim_view(found.group(text, 1)));
      const std::u16string lowered = js_text::lower(word);
      if (lowered.empty() || known.count(lowered) != 0 || listed(entity_stop_words, lowered)) continue;
      if (given.insert(word).second) words.push_back(word);
    }
  }
  return words;
}

std::u16string escape_regex(std::u16string_view text) {
  static constexpr std::u16string_view kSpecial = u".*+?^${}()|[]\\";
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t unit : text) {
    // Each listed character gets a backslash, so "a.b" becomes "a\.b".
    if (kSpecial.find(unit) != std::u16string_view::npos) out.push_back(u'\\');
    out.push_back(unit);
  }
  return out;
}

}  // namespace pimlet
