#pragma once

// Heard words against entity names, tags and kinds: lower-case words, their de-pluralised forms, two
// sound keys per word with a one-edit tolerance, the synonyms of a word and the confidence of a score.

#include <string>
#include <string_view>
#include <vector>

#include "game/world/resolver_words.h"

namespace pimlet::game {

// Trimmed, lower-cased runs of a-z, 0-9 and the apostrophe ("café" gives "caf").
WordList split_words(std::u16string_view text);
// The word, then without "ies" plus "y", without "es", without "s", each when long enough and new.
WordList word_forms(std::u16string_view word);
// The folded word and, when it differs and is not empty, the folded word without its leading vowels.
WordList sound_keys(std::u16string_view word);
// Levenshtein distance of at most 1.
bool within_one_edit(std::u16string_view first, std::u16string_view second);
// A prefix of an entry (either way) or one edit between sound keys; words and entries under 4 units never match.
bool sounds_like_any(std::u16string_view word, const WordList& list);
double score_to_confidence(double score);
std::vector<std::u16string_view> lookup_synonyms(std::u16string_view word);
bool contains_word(const WordList& list, std::u16string_view word);

}  // namespace pimlet::game
