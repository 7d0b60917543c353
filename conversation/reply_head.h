#pragma once

// The words that may open a jar reply: a mood word ("happy: ...") in place of a delivery token, or a
// style word after the token ("④ playful\n...").

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pimlet {

struct HeadWord {
  std::uint32_t level = 0;     // 1 neutral ... 6 quiet; always 0 for a style word
  std::size_t consumed = 0;    // units of the head word and its separators
  std::uint8_t need_more = 0;  // the text ends before the word is decided
};

HeadWord parse_mood_word(std::u16string_view view, bool final);
HeadWord parse_style_word(std::u16string_view view, bool final);

}  // namespace pimlet
