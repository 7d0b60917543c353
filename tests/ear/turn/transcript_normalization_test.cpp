/*
 * Checks the transcript normalizer with table cases: the comparison form and its word count, each
 * numbered pass of normalize_transcript, the combined ASR clean-up with its changed flag,
 * join_normalize, and the valid range of table entries. A seeded random-text loop then runs passes
 * 0 to 8 on mixed tokens, odd spacing and broken byte sequences. It checks that passes 1 to 8 grow
 * text by at most one byte, that comparison forms keep their shape, and that pass 5 leaves join
 * output alone. A last case feeds about 64 KiB of repetition and of spaces.
 */
#include "ear/turn/transcript_normalization.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace pimlet {
namespace {

// Lower-case ASCII letters and digits in words joined by single spaces, nothing at either end.
bool is_comparison_form(std::string_view form) {
  // An empty form is accepted. A leading space returns false below, so the loop never meets a
  // space at index 0 and form[i - 1] stays in range.
  if (form.empty()) return true;
  if (form.front() == ' ' || form.back() == ' ') return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (c == ' ') {
      // Two spaces in a row mean a separator run was not collapsed to one.
      if (form[i - 1] == ' ') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Each case pairs raw text with its expected comparison form and word count, and the count is the
// number of space-separated words in the form: "hello world 42" gives 3. Text that is only
// punctuation or broken bytes reduces to an empty form with count 0. An ASCII apostrophe inside a
// word is dropped, while an underscore splits the word.
TEST(TranscriptNormalization, ComparisonForm) {
  struct Case {
    std::string_view text, form;
    std::size_t words;
  };
  const Case cases[] = {
      {"It's  \xC3\x89T\xC3\x89\xE2\x80\x94OK!", "its t ok", 3},
      {"", "", 0},
      {"?!", "", 0},
      {"don\xE2\x80\x99t", "dont", 1},
      {"\xE2\x84\xAAm", "km", 1},
      {"\xC4\xB0stanbul", "i stanbul", 2},
      {"x\xC4\xB0", "xi", 1},
      {"  Hello,  World 42 ", "hello world 42", 3},
      {"a_b", "a b", 2},
      {"\xE2\x80", "", 0},  // a cut-off character is only separators
      {"\xFF\xFE"
       "abc\x80",
       "abc", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(comparison_form(c.text), c.form) << c.text;
    EXPECT_EQ(comparison_word_count(c.text), c.words) << c.text;
  }
}

TEST(TranscriptNormalization, Passes) {
  struct Case {
    int pass;
    std::string_view text, result;
  };
  const Case cases[] = {
      {0, "I came bag", "I came back"},
      {0, "so i  came\tBAG.", "so i  came\tback."},
      {0, "I came bags", "I came bags"},
      {0, "hi came bag", "hi came bag"},
      {0, "I camebag", "I camebag"},
      {1, "Um, I think", " I think"},
      {1, "so  um... yes", "so yes"},
      {1, "umbrella um", "umbrella "},
      {1, "hum", "hum"},
      {2, "Speaker: hello", " hello"},
      {2, "and SPEAKER :  hi", "and hi"},
      {2, "Speaker. hello", "Speaker. hello"},
      {2, "speakers: hello", "speakers: hello"},
      {3, "Speaker. hello", " hello"},
      {4, "Well.. ok..", "Well.. ok."},
      {4, "wait...", "wait..."},
      {4, "..", ".."},
      {4, "a..", "a."},
      {5, "no, no, no", "no, no"},
      {5, "Yes. yes.", "Yes."},
      {5, "don't, DON'T go", "don't go"},
      {5, "no, nothing", "no, nothing"},
      {5, "no,no", "no,no"},
      {5, "no, no_x", "no, no_x"},
      {5, "so no, no", "so no"},
      {6, "a  b\tc", "a b\tc"},
      {7,
       " \xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},
      {8, "  a \t b ", " a b "},
      {7, " a b ", "a b"},
      {9, "  x  ", "  x  "},
      {-1, "  x  ", "  x  "},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_transcript(c.pass, c.text), c.result) << c.pass << ": " << c.text;
}

// The continuation flag decides whether a "Speaker." prefix goes, as the two otherwise equal cases
// show. The first case keeps its double space and double period with changed false, while the
// second, which starts with Um, loses all of them.
TEST(TranscriptNormalization, AsrTextAndJoin) {
  struct Case {
    std::string_view text;
    bool continuation;
    std::string_view result;
    bool changed;
  };
  const Case cases[] = {
      {"hello  there..", false, "hello  there..", false},
      {"Um, hello  there..", false, "hello there.", true},
      {"Speaker. hi", true, "hi", true},
      {"Speaker. hi", false, "Speaker. hi", false},
      {"Speaker: hi  you", false, "hi you", true},
  };
  for (const Case& c : cases) {
    const NormalizedText n = normalize_asr_text(c.text, c.continuation);
    EXPECT_EQ(n.text, c.result) << c.text;
    EXPECT_EQ(n.changed, c.changed) << c.text;
  }

  struct Join {
    std::string_view text, result;
  };
  // join_normalize collapses a whole run of repeats to one word and trims whitespace at both ends,
  // wide spaces included, so whitespace-only input becomes empty.
  const Join joins[] = {
      {"no, no, no", "no"}, {"Yes. yes. yes.", "Yes."}, {"  a \t b  ", "a b"}, {"", ""}, {" \xE3\x80\x80 ", ""},
  };
  for (const Join& c : joins) EXPECT_EQ(join_normalize(c.text), c.result) << c.text;
}

TEST(TranscriptNormalization, TableEntries) {
  // Indexes 0 to 3 have entries, and both neighbours outside that range give an empty view.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(normalization_table_entry(i).empty()) << i;
  EXPECT_TRUE(normalization_table_entry(-1).empty());
  EXPECT_TRUE(normalization_table_entry(4).empty());
}

// Builds text of at least length bytes by appending either one random byte, on about one draw in
// five, or a token from the table. A token can overshoot length by a few bytes, and length 0 gives
// an empty string.
std::string random_text(std::mt19937& rng, std::size_t length) {
  // The tokens mix words the passes look for, whitespace of several widths, punctuation,
  // multi-byte characters and single bytes that are not complete UTF-8 on their own.
  static const std::string_view pieces[] = {"no",
                                            "um",
                                            "speaker",
                                            "I",
                                            "came",
                                            "bag",
                                            "yes",
                                            " ",
                                            "  ",
                                            "\t",
                                            ",",
                                            ".",
                                            "..",
                                            ":",
                                            "'",
                                            "?",
                                            "\xE2\x80\x99",
                                            "\xC2\xA0",
                                            "\xE3\x80\x80",
                                            "\xC4\xB0",
                                            "\xE2\x84\xAA",
                                            "\xC3",
                                            "\x80",
                                            "\xFF",
                                            "_",
                                            "Don't"};
  std::string text;
  while (text.size() < length) {
    if (rng() % 5 == 0) {
      text.push_back(static_cast<char>(rng()));
    } else {
      text += pieces[rng() % std::size(pieces)];
    }
  }
  return text;
}

TEST(TranscriptNormalization, ArbitraryInputNeverFails) {
  // The fixed seed makes every run draw the same 1500 texts, so a failure reproduces.
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_text(rng, rng() % 80);
    for (int pass = 0; pass <= 8; ++pass) {
      const std::string out = normalize_transcript(pass, text);
      if (pass >= 1) {
        // Pass 0 is left out because each bag it turns into back adds a byte.
        EXPECT_LE(out.size(), text.size() + 1) << pass;
      }
    }
    EXPECT_TRUE(is_comparison_form(comparison_form(text))) << text;
    EXPECT_TRUE(is_comparison_form(comparison_form(join_normalize(text))));
    const std::string joined = join_normalize(text);
    // Join output must be a fixed point of pass 5, so no immediate repetition survives
    // join_normalize.
    EXPECT_EQ(normalize_transcript(5, joined), joined) << text;
    // The result is not checked; the call only has to return.
    normalize_asr_text(text, round % 2 == 0);
  }
}

// About 64 KiB of "no, " collapses to a single "no,". The same length of spaces trims to nothing
// under join, but pass 6 leaves one space because it collapses runs without trimming.
TEST(TranscriptNormalization, LongRepetitionCollapses) {
  std::string text;
  while (text.size() < 64 * 1024) text += "no, ";
  EXPECT_EQ(join_normalize(text), "no,");
  std::string spaces(64 * 1024, ' ');
  EXPECT_EQ(join_normalize(spaces), "");
  EXPECT_EQ(normalize_transcript(6, spaces), " ");
}

}  // namespace
}  // namespace pimlet
