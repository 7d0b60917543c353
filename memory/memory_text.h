#pragma once

// Text cleaning and keywords shared by every memory operation (UTF-16 throughout).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

namespace js_text {
class Rule;
}

// Bytes the text takes in UTF-8 (a lone surrogate counts 3, as its replacement character would).
std::size_t utf8_length(std::u16string_view text);

// Runs of JavaScript white space become one blank, the ends are trimmed, and the text is cut to 280 units.
std::u16string collapse_whitespace(std::u16string_view text);

// The collapsed text in lower case with only letters, digits and blanks left (blanks are not collapsed
// again).
std::u16string normalize_memory_text(std::u16string_view text);

// Every match replaced by the replacement taken literally; after an empty match one unit is copied.
std::u16string replace_all_matches(std::u16string_view text, const js_text::Rule& rule,
                                   std::u16string_view replacement);

// Pieces ending at '.', '!' or '?' directly followed by white space (the white space is dropped).
std::vector<std::u16string> split_sentences(std::u16string_view text);

void sort_unique_words(std::vector<std::u16string>& words);

// Sorted, distinct lower-case words of recall (memory stop words out) and of selection.
std::vector<std::u16string> memory_keywords(std::u16string_view text);
std::vector<std::u16string> selection_keywords(std::u16string_view text);

// Size of the intersection of two sorted keyword lists without duplicates.
std::size_t count_shared_keywords(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b);

}  // namespace pimlet
