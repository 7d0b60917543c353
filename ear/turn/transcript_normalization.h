#pragma once

// Cleaning of raw transcripts and their comparison form, in which two transcripts of the same words compare
// equal. Pure functions on UTF-8 text that accept any bytes.

#include <string>
#include <string_view>

namespace pimlet {

// One of the numbered passes 0 to 8; any other number returns the text unchanged.
std::string normalize_transcript(int pass, std::string_view text);

struct NormalizedText {
  std::string text;
  bool changed = false;
};
NormalizedText normalize_asr_text(std::string_view text, bool continuation);

// White space collapsed, trimmed, and a word repeated after its own punctuation removed.
std::string join_normalize(std::string_view text);

// Lower-case ASCII letters and digits in words joined by single spaces.
std::string comparison_form(std::string_view text);
std::size_t comparison_word_count(std::string_view text);

// Entry 0 to 3 of the word table the passes look for; empty for any other index.
std::string_view normalization_table_entry(int index);

}  // namespace pimlet
