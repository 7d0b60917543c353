#pragma once

// Whether the end of an English transcript reads as a finished sentence, and white-space steps over UTF-8
// text. Everything here reads malformed UTF-8 leniently and never fails.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pimlet {

// Four one-byte flags, lowest byte first: has_content, ends_open, unfinished, looks_complete.
struct UtteranceEnding {
  std::uint32_t value = 0;

  static constexpr std::uint32_t kHasContent = 0x00000001u;
  static constexpr std::uint32_t kEndsOpen = 0x00000100u;
  static constexpr std::uint32_t kUnfinished = 0x00010000u;
  static constexpr std::uint32_t kLooksComplete = 0x01000000u;

  constexpr bool has_content() const noexcept { return (value & kHasContent) != 0; }
  constexpr bool ends_open() const noexcept { return (value & kEndsOpen) != 0; }
  constexpr bool unfinished() const noexcept { return (value & kUnfinished) != 0; }
  constexpr bool looks_complete() const noexcept { return (value & kLooksComplete) != 0; }
  friend constexpr bool operator==(UtteranceEnding, UtteranceEnding) = default;
};

// One code point read leniently: the lead byte fixes the length, continuation bytes are not checked, and a
// sequence cut off by the end uses the bytes that are there.
struct LenientCodePoint {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes consumed, 1 to 4 (0 only at the end of the text)
};
LenientCodePoint decode_lenient(std::string_view text, std::size_t at) noexcept;

bool is_unicode_space(char32_t code_point) noexcept;

// True when `word` is `target`, or is one of the glued pronouns followed by `target` ("idont").
bool matches_word_or_glued_pronoun(std::string_view word, std::string_view target) noexcept;

UtteranceEnding classify_utterance_ending(std::string_view text);

// First position at or after `at` whose code point is not white space, or the text's end.
std::size_t utf8_skip_space(std::string_view text, std::size_t at) noexcept;

// `end` moved back over trailing white space, never before `begin`.
std::size_t utf8_trim_space_back(std::string_view text, std::size_t end, std::size_t begin) noexcept;

}  // namespace pimlet
