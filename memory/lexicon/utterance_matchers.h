#pragma once

// Yes-or-no questions about one sentence of the human's words, asked of its normal form: a command or a
// request to the companion, a command set up for later, a command taken back, commands chained, a plea for
// help, a claim about what the companion carries. Plain functions over the immutable lexicon.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/js_string.h"

namespace pimlet {

// Lower-case ASCII letter and digit runs joined by single blanks, with a view of each word.
using NormalizedUtterance = js_text::Words;
NormalizedUtterance normalize_utterance(std::u16string_view text);

// Views into text, which must outlive them. Unlike js_text::split_spaces, empty pieces are dropped.
std::vector<std::u16string_view> split_words(std::u16string_view text);
// Words [start, end) joined with single blanks; end is cut to the number of words.
std::u16string join_words(const std::vector<std::u16string_view>& words, std::size_t start, std::size_t end);
std::u16string join_phrases(const std::vector<std::u16string>& parts, std::u16string_view separator);

// Every "go after" as one token "go_after", so the pair is not read as the verb go.
std::u16string mark_go_after(std::u16string_view text);

bool is_command_request(std::u16string_view text);
bool has_command_verb(std::u16string_view text);
// Whether the up to three words before words[index] end in a negation.
bool is_negated_before(const std::vector<std::u16string_view>& words, std::size_t index);
bool has_unnegated_command_verb(const std::vector<std::u16string_view>& words, std::size_t start);
bool is_conditional_command(std::u16string_view text);
bool is_retraction(std::u16string_view text);
bool is_multi_step_command(std::u16string_view text);
bool is_plea_for_help(std::u16string_view text);
bool is_inventory_claim(std::u16string_view text);

}  // namespace pimlet
