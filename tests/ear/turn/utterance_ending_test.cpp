#include "ear/turn/utterance_ending.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace pimlet {
namespace {

// Flags as a string so that a failing case shows which of them differ: c = has_content, o = ends_open,
// u = unfinished, l = looks_complete.
std::string flags(UtteranceEnding e) {
  std::string s;
  if (e.has_content()) s += 'c';
  if (e.ends_open()) s += 'o';
  if (e.unfinished()) s += 'u';
  if (e.looks_complete()) s += 'l';
  return s;
}

TEST(UtteranceEnding, ClassifiesEndings) {
  struct Case {
    std::string_view text;
    std::string_view flags;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\xC2\xA0\xE3\x80\x80", ""},
      {"?", "cl"},
      {"so the", "cou"},
      {"so the?", "col"},
      {"so the? )", "co"},  // a question in this sense, but no terminal mark
      {"so the?\")", "co"},
      {"so the?) )", "cou"},
      {"I\xE2\x80\x99m not sure what", "cou"},  // im not sure what: a question word after "sure"
      {"I know what", "cou"},
      {"what", "c"},       // a question word alone stays closed
      {"we DON'T", "co"},  // subject word before the auxiliary
      {"they DON'T", "co"},
      {"idont", "cou"},               // glued pronoun
      {"xdont", "c"},                 // not a pronoun: ordinary word, two-word rule fails
      {"I don\xE2\x80\x98t", "cou"},  // another apostrophe splits into don + t
      {"I do not", "cou"},
      {"Yes I can", "col"},
      {"I think we should", "col"},  // a subject word before the auxiliary closes it
      {"I think the kids should", "cou"},
      {"where to", "co"},
      {"ok", "c"},
      {"ok.", "cl"},
      {"Hello there", "c"},
      {"Hello there.", "cl"},
      {"Hello there.\")", "c"},  // only one closing mark is looked through
      {"Hello there.)", "cl"},
      {")", "c"},
      {"It was a long day", "cl"},
      {"tell me about the weather,", "cou"},
      {"the weather is nice -", "cou"},
      {"the 3", "c"},                       // digits are a word: "3" is not a function word
      {"so the\xC3\xA9", "cou"},            // the accented letter ends the word "the"
      {"I went to the caf\xC3\xA9", "cl"},  // the accented letter ends the word "caf"
      {"I went to the \xC4\xB0", "cl"},     // dotted capital I is the word "i"
      {"book the \xE2\x84\xAA", "cl"},      // Kelvin sign is the letter k
  };
  for (const Case& c : cases) EXPECT_EQ(flags(classify_utterance_ending(c.text)), c.flags) << c.text;
}

TEST(UtteranceEnding, PacksFlagsLowestByteFirst) {
  EXPECT_EQ(classify_utterance_ending("so the").value, 0x00010101u);
  EXPECT_EQ(classify_utterance_ending("?").value, 0x01000001u);
  EXPECT_EQ(classify_utterance_ending("   ").value, 0u);
}

TEST(UtteranceEnding, GluedPronounMatching) {
  struct Case {
    std::string_view word, target;
    bool match;
  };
  const Case cases[] = {
      {"dont", "dont", true}, {"idont", "dont", true}, {"theydont", "dont", true}, {"xdont", "dont", false},
      {"ont", "dont", false}, {"", "dont", false},     {"wedo", "do", true},       {"thisdo", "do", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_word_or_glued_pronoun(c.word, c.target), c.match) << c.word;
}

TEST(UtteranceEnding, WhiteSpaceSet) {
  for (char32_t c :
       {9, 10, 11, 12, 13, 32, 160, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF})
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0, 8, 14, 31, 33, 159, 161, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x3001, 0xFEFE, 0x10FFFF})
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
}

TEST(UtteranceEnding, SkipAndTrimSpace) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t skipped;
  };
  const Case skips[] = {
      {"\xE3\x80\x80x", 0, 3}, {"a  b", 1, 3}, {"   ", 0, 3}, {"ab", 5, 2},  // past the end gives the end
      {"\xE3\x80", 0, 0},  // a cut sequence is read with the bytes there and is no space
  };
  for (const Case& c : skips) EXPECT_EQ(utf8_skip_space(c.text, c.at), c.skipped) << c.text;

  struct Trim {
    std::string_view text;
    std::size_t end, begin, result;
  };
  const Trim trims[] = {
      {"ab\xC2\xA0", 4, 0, 2},
      {"\xC2\xA0\xC2\xA0", 4, 0, 0},
      {"\xC2\xA0\xC2\xA0", 4, 2, 2},  // stops at the begin position
      {"ab  ", 4, 3, 3},
      {"ab  ", 2, 3, 2},  // begin not before end: end unchanged
      {"ab  ", 4, 4, 4},
      {"ab\xE3\x80\x80 ", 6, 0, 2},
      {"\x80\x80\x80", 3, 0, 3},  // stray continuation bytes are no space
  };
  for (const Trim& c : trims) EXPECT_EQ(utf8_trim_space_back(c.text, c.end, c.begin), c.result) << c.text;
}

TEST(UtteranceEnding, LenientDecoding) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xC2 ", 0xA0, 2},  // continuation bytes are not checked
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF8\x80\x80\x80", 0, 4},  // only the low three bits of any lead from 0xF0 up
      {"\xE3", 3, 1},              // cut off by the end
      {"\x80\x80", 0, 2},          // a stray continuation byte leads a two-byte sequence
  };
  for (const Case& c : cases) {
    const LenientCodePoint cp = decode_lenient(c.text, 0);
    EXPECT_EQ(cp.code_point, c.code_point) << c.text;
    EXPECT_EQ(cp.length, c.length) << c.text;
  }
}

TEST(UtteranceEnding, ArbitraryBytesNeverFail) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 64, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    const UtteranceEnding e = classify_utterance_ending(text);
    EXPECT_EQ(e.value & ~0x01010101u, 0u);
    EXPECT_TRUE(!e.unfinished() || e.ends_open());
    EXPECT_TRUE(!e.looks_complete() || !e.unfinished());
    const std::size_t at = rng() % (text.size() + 2);
    EXPECT_LE(utf8_skip_space(text, at), text.size());
    EXPECT_LE(utf8_trim_space_back(text, text.size(), at), text.size());
  }
  const std::string long_text(1 << 20, 'a');
  EXPECT_EQ(classify_utterance_ending(long_text + " the").value, 0x00010101u);
}

}  // namespace
}  // namespace pimlet
