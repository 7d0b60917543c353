#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::pocket_tts {

struct PreparedText {
  std::string text;
  std::int32_t frames_after_eos = 0;
};

// The request's text cut into sentences (each at most 300 bytes, none blank); empty for a blank
// text. Works on UTF-8 bytes with ASCII character classes; a cut never splits a character unless
// the text holds no character boundary within the piece.
std::vector<std::string> split_sentences(std::string_view text);

// One sentence cleaned for the tokenizer: quotes gone, capital first letter, closing punctuation.
// A negative `frames_after_eos` asks for the allowance to follow the sentence's length.
PreparedText prepare_text(std::string_view sentence, std::int32_t frames_after_eos);

}  // namespace pimlet::pocket_tts
