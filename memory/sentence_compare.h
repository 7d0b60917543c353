#pragma once

// Sentence-level text operations of the personality review: how much a rewritten personality block
// adds and drops, and which names the evidence mentions that the block must not retell.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "memory/evidence_item.h"

namespace pimlet {

// The trimmed text's sentences, each ending at white space after ".", "!" or "?"; empty ones dropped.
std::vector<std::u16string> split_block_sentences(std::u16string_view text);

// The sentences of `second` that `first` lacks, in the order of `second`, repeats kept.
std::vector<std::u16string> new_sentences(std::u16string_view first, std::u16string_view second);

struct SentenceChanges {
  std::size_t added = 0;    // sentences of the second text missing from the first
  std::size_t removed = 0;  // sentences of the first text missing from the second
};
SentenceChanges sentence_changes(std::u16string_view first, std::u16string_view second);

// The text without words ending in 's, n't or 'll, whose apostrophes would otherwise pair up as quotes.
std::u16string strip_contractions(std::u16string_view text);

// Capitalised words of the evidence texts, as written and each once, that are neither known names,
// lore names nor stop words.
std::vector<std::u16string> unknown_capitalised_words(const std::vector<EvidenceItem>& evidence,
                                                      const std::vector<std::u16string>& known_names);

// The text as a literal inside a pattern.
std::u16string escape_regex(std::u16string_view text);

}  // namespace pimlet
