/*
 * Tests align_transcripts, which merges an earlier transcript with a newer one under a mode and
 * option bits, and returns a kind code, the merged text and word statistics. It also tests the
 * helpers it relies on: thousandth rounding, a bounded edit distance, the word tables and
 * comparison_form. Table cases go through check, which compares kind and text every time and other
 * statistics only when a case sets them. Randomized tests compare the edit distance with a plain
 * full table. They also feed arbitrary bytes and very long texts to show the aligner keeps its
 * kinds in range and returns.
 */
#include "ear/turn/transcript_alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ear/turn/transcript_normalization.h"

namespace pimlet {
namespace {

// The optional fields stay empty unless a case lists them. Cases fill them by position, in the
// order covered, similarity, exact, overlap, dropped, new_end, new_start, and an empty {} skips
// one.
struct Expected {
  std::string_view old_text, new_text;
  int mode;
  std::uint32_t options;
  int kind;
  std::string text;
  std::optional<bool> covered{};
  std::optional<double> similarity{};
  std::optional<std::uint64_t> exact{}, overlap{}, dropped{}, new_end{}, new_start{};
};

void check(const Expected& c) {
  const AlignmentResult r = align_transcripts(c.old_text, c.new_text, c.mode, c.options);
  // Both texts and the mode go into every failure message, so a failing table row can be found.
  const std::string where =
      std::string(c.old_text) + " | " + std::string(c.new_text) + " | mode " + std::to_string(c.mode);
  EXPECT_EQ(r.kind, c.kind) << where;
  EXPECT_EQ(r.text, c.text) << where;
  if (c.covered) {
    EXPECT_EQ(r.covered, c.covered) << where;
  }
  if (c.similarity) {
    ASSERT_TRUE(r.similarity.has_value()) << where;
    // Similarities are compared as doubles because the expected values are rounded to thousandths,
    // such as 0.733.
    EXPECT_DOUBLE_EQ(*r.similarity, *c.similarity) << where;
  }
  if (c.exact) {
    EXPECT_EQ(r.exact_words, c.exact) << where;
  }
  if (c.overlap) {
    EXPECT_EQ(r.overlap_words, c.overlap) << where;
  }
  if (c.dropped) {
    EXPECT_EQ(r.dropped_words, c.dropped) << where;
  }
  if (c.new_end) {
    EXPECT_EQ(r.new_end, c.new_end) << where;
  }
  if (c.new_start) {
    EXPECT_EQ(r.new_start, c.new_start) << where;
  }
}

constexpr std::string_view kSmile = "\xF0\x9F\x98\x80";  // four bytes, two UTF-16 units

TEST(TranscriptAlignment, BaseRules) {
  // Old text is "go " plus three four-byte characters, so by kSmile's count it has 3 + 3 * 2 = 9
  // UTF-16 units.
  const std::string old_smiles = "go " + std::string(kSmile) + std::string(kSmile) + std::string(kSmile);
  // Rows run by the kind the base rules report, 0 to 11. Modes 7 and -1 give the same result as
  // mode 0.
  const Expected cases[] = {
      {"", "hi", 0, 0, 0, "hi"},
      {" \xC2\xA0 ", " hi ", 0, 0, 0, "hi"},
      {"hi", " \t", 0, 0, 1, "hi"},
      {"Go to the park.", "go, to the PARK", 0, 0, 2, "Go to the park.", true},
      {"Turn on the", "turn on the lights", 0, 0, 3, "turn on the lights"},
      {old_smiles, "go on now", 0, 0, 3, "go on now"},
      // eight code points but only eight UTF-16 units against the old text's nine
      {old_smiles, "go on no", 0, 0, 10, old_smiles + " go on no"},
      {"please turn of the lihgts",
       "please turn off the lights now",
       0,
       0,
       4,
       "please turn off the lights now",
       {},
       0.733,
       3},
      {"turn on the lights", "lights", 0, 0, 5, "turn on the lights", true},
      {"turn on the lights", "the", 0, 0, 5, "turn on the lights", false},
      {"go aabaabaaab now", "aabaaab", 0, 0, 5, "go aabaabaaab now", false},  // found after a partial match
      {"go aabaabaab now", "aabaaab", 0, 0, 10, "go aabaabaab now aabaaab"},
      {"I want to go to the", "go to the park please", 0, 0, 6, "I want to go to the park please", false, {}, {}, 3},
      {"we are gonna go to the",
       "going to go to the park",
       0,
       0,
       7,
       "we are going to go to the park",
       {},
       {},
       {},
       5,
       4,
       5},
      {"can you tell me about the wether",
       "Tell me about the weather tomorrow",
       0,
       0,
       8,
       "can you tell me about the weather tomorrow",
       {},
       0.971,
       4,
       5},
      {"I went to the", "Store and back", 0, 0, 9, "I went to the store and back"},
      {"I went to the", "and back", 0, 0, 9, "I went to the and back"},
      {"I met a man called,", "John", 0, 0, 9, "I met a man called, John"},
      {"please turn the lamp on,", "Now", 0, 0, 9, "please turn the lamp on, now"},
      {"please open the lamp on,", "Now", 0, 0, 9, "please open the lamp on, Now"},
      {"the weather is nice", "and sunny today", 0, 0, 10, "the weather is nice and sunny today"},
      {"It is late.", "go home", 0, 0, 11, "go home"},
      {"the weather is nice", "what time is it?", 0, 0, 11, "what time is it?"},
      {"It is late.", "Go home.", 7, 0, 11, "Go home."},  // an unknown mode runs the base rules
      {"It is late.", "Go home.", -1, 0, 11, "Go home."},
  };
  for (const Expected& c : cases) check(c);
}

// Modes 1 to 3 are covered here. kAlignExtendedRules changes the outcome for the same texts:
// "never mind" then "Play some music." gives kind 13 with it and kind 15, keeping both, without
// it.
TEST(TranscriptAlignment, RepairForwardAndRevision) {
  const Expected cases[] = {
      {"I went to the", "yes", 1, 0, 11, "yes"},
      {"It is late.", "and cold.", 1, 0, 12, "It is late. and cold."},
      {"never mind", "Play some music.", 1, kAlignExtendedRules, 13, "Play some music."},
      {"never mind", "Play some music.", 1, 0, 15, "never mind play some music."},
      {"It is late.", "What time is it?", 1, kAlignExtendedRules, 11, "What time is it?"},
      {"This is a long sentence here.", "Another one.", 1, kAlignExtendedRules, 16,
       "This is a long sentence here. Another one."},
      {"This is a long sentence here.", "Another one.", 1, 0, 11, "Another one."},
      {"Turn on the", "turn on the lights", 1, 0, 3, "turn on the lights"},
      {"It is late.", "and cold.", 3, 0, 20, "It is late. and cold."},
      {"It is late.", "Go home.", 3, 0, 11, "Go home."},
      // an exact overlap of three at offset 0 loses to four fuzzy words (mean 0.9) at offset 3
      {"seven horse right now",
       "horse right now sever house right now then",
       2,
       0,
       17,
       "seven horse right now then",
       false,
       0.9,
       2,
       4,
       {},
       7,
       3},
      // an equal score of three: the four-word candidate wins over the earlier three-word one
      {"seven horse right now",
       "horse right now zzzzz horse right now then",
       2,
       0,
       17,
       "seven horse right now then",
       false,
       0.75,
       3,
       4,
       {},
       7,
       3},
      {"I want to go to the",
       "go to the park please",
       2,
       0,
       17,
       "I want to go to the park please",
       false,
       1.0,
       3,
       3,
       {},
       3,
       0},
      {"go to the park", "to the park", 2, 0, 17, "go to the park", true, 1.0, 3, 3, {}, 3, 0},
      {"turn on the", "the lights", 2, 0, 18, "turn on the lights", false, {}, {}, 1},
      {"turn on the", "the", 2, 0, 18, "turn on the", true, {}, {}, 1},
      {"turn on the lights please", "the lights", 2, 0, 19, "turn on the lights please the lights"},
      {"It is late.", "What time is it?", 2, 0, 19, "It is late. What time is it?"},
      {"It is late.", "thank you", 2, 0, 15, "It is late thank you"},
      {"It is very late now.", "thank you", 2, 0, 11, "thank you"},
      {"Go to the park.", "go to the park", 2, 0, 17, "Go to the park.", true},
  };
  for (const Expected& c : cases) check(c);
}

TEST(TranscriptAlignment, Rolling) {
  // The old text ends in a cut-off word, "harb", that the newer text completes as "harbour".
  constexpr std::string_view kOld = "after a very long lunch with all the family so we went to the harb";
  // The first row is run under mode 4 with kAlignInside. Without kAlignInside the same texts give
  // kind 11 and the new text alone, while adding kAlignForward keeps kind 21.
  const Expected cases[] = {
      // the cut-off last word and a misheard first word: tail replaced, then the nearer old tail kept
      {kOld,
       "Then we went to the harbour today",
       4,
       kAlignInside,
       21,
       "after a very long lunch with all the family so we went to the harb today",
       {},
       0.667,
       4,
       6,
       5,
       6},
      {kOld, "Then we went to the harbour today", 4, 0, 11, "Then we went to the harbour today"},
      {kOld, "Then we went to the harbour today", 4, kAlignInside | kAlignForward, 21,
       "after a very long lunch with all the family so we went to the harb today"},
      // the first words agree: the fuzzy overlap of the base rules stands
      {kOld,
       "So we went to the harbour today",
       4,
       kAlignInside,
       8,
       "after a very long lunch with all the family so we went to the harbour today",
       {},
       0.833,
       5,
       6},
      // words ending in "nt" never pair with other words
      {"after a very long lunch with all the family meant we went to the harb", "Then we went to the harbour today", 4,
       kAlignInside, 11, "Then we went to the harbour today"},
      // a white-space word that is two comparison words stops the search
      {"after a very long lunch with all the family so we went to-the harb", "Then we went to the harbour today", 4,
       kAlignInside, 11, "Then we went to the harbour today"},
  };
  for (const Expected& c : cases) check(c);
}

// Halves are decided by the stored binary value, not by the written decimal: 0.0005 rounds up to
// 0.001, while 0.6665 and 0.1235 round down.
TEST(TranscriptAlignment, RoundToThousandths) {
  struct Case {
    double value, rounded;
  };
  const Case cases[] = {
      {0.0, 0.0},      {1.0, 1.0},   {2.0 / 3.0, 0.667}, {5.0 / 7.0, 0.714},
      {0.0005, 0.001}, {0.25, 0.25}, {0.6665, 0.666},  // stored just below the half: the exact product rounds down
      {0.1235, 0.123},                                 // also just below
      {0.0015, 0.002},                                 // stored just above the half
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(round_to_thousandths(c.value), c.rounded) << c.value;
}

// Plain Levenshtein distance over bytes, kept in one row. diagonal saves the previous row's value
// at j - 1 before it is overwritten. Each cell then takes the least of deletion, insertion and
// substitution, which gives 3 for "kitten" and "sitting". The cost is a × b cells, which is why it
// serves only as a reference on short strings.
std::uint64_t plain_levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::uint64_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::uint64_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// char_edit_distance(a, b, k) gives the true distance when it is at most k and otherwise k + 1.
// "kitten" against "sitting" is 3 with k 3, but capped at 3 with k 2.
TEST(TranscriptAlignment, BoundedEditDistance) {
  struct Case {
    std::string_view a, b;
    std::uint64_t k, distance;
  };
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "", 3, 3},
      {"abc", "", 2, 3},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, 3},
      {"harb", "harb", 1, 0},
      {"weather", "wether", 1, 1},
      {"abcdef", "badcfe", 1, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(char_edit_distance(c.a, c.b, c.k), c.distance) << c.a << " " << c.b;

  // Against the plain full table on random short strings over a small alphabet.
  std::mt19937 rng(3);
  // 3000 rounds of strings of length 0 to 11 over 'a' to 'c', with k from 0 to 7. A fixed seed
  // keeps any failure repeatable.
  for (int round = 0; round < 3000; ++round) {
    std::string a(rng() % 12, 'a'), b(rng() % 12, 'a');
    for (char& ch : a) ch = static_cast<char>('a' + rng() % 3);
    for (char& ch : b) ch = static_cast<char>('a' + rng() % 3);
    const std::uint64_t k = rng() % 8;
    EXPECT_EQ(char_edit_distance(a, b, k), std::min(plain_levenshtein(a, b), k + 1)) << a << " " << b << " " << k;
  }
  // A hostile length costs the band, not the square.
  const std::string long_a(1 << 20, 'a');
  std::string long_b = long_a;
  long_b[1000] = 'b';
  EXPECT_EQ(char_edit_distance(long_a, long_b, 1), 1u);
  EXPECT_EQ(char_edit_distance(long_a, long_b + "cc", 1), 2u);
}

// Indices 0 to 9 must hold non-empty entries with no empty item around any '|', and index 10
// yields an empty entry. alignment_list_contains matches whole items case-sensitively: "thank you"
// is found, but "thank" and "Thank you" are not. Indices 10 and -1 contain nothing.
TEST(TranscriptAlignment, TableEntries) {
  for (int i = 0; i < 10; ++i) {
    const std::string_view entry = alignment_table_entry(i);
    EXPECT_FALSE(entry.empty()) << i;
    EXPECT_EQ(entry.find("||"), std::string_view::npos) << i;
    EXPECT_FALSE(entry.starts_with('|') || entry.ends_with('|')) << i;
  }
  EXPECT_TRUE(alignment_table_entry(10).empty());
  struct Case {
    int index;
    std::string_view text;
    bool in;
  };
  const Case cases[] = {{1, "thank you", true}, {1, "thank", false}, {1, "Thank you", false}, {1, "", false},
                        {0, "and", true},       {0, "an", false},    {10, "", false},         {-1, "and", false}};
  for (const Case& c : cases) EXPECT_EQ(alignment_list_contains(c.index, c.text), c.in) << c.index << c.text;
}

// Lower-case ASCII letters and digits in words joined by single spaces, nothing at either end.
bool is_comparison_form(std::string_view form) {
  // A space passes only when it is neither first nor last and follows a non-space, so doubled
  // spaces fail; an empty string passes.
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    const bool space_ok = c == ' ' && i > 0 && i + 1 < form.size() && form[i - 1] != ' ';
    if (!space_ok && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Appends a random piece, or one time in six a single arbitrary byte, until the length is reached.
// The result may pass length by up to one piece and may hold invalid byte sequences, and a length
// of 0 yields an empty string.
std::string random_text(std::mt19937& rng, std::size_t length) {
  static const std::string_view pieces[] = {"go ",
                                            "to ",
                                            "the ",
                                            "park ",
                                            "gonna ",
                                            "Wanna ",
                                            "dont ",
                                            "and ",
                                            "yes ",
                                            "harb ",
                                            "harbour ",
                                            "Then ",
                                            "we ",
                                            "?",
                                            ".",
                                            ", ",
                                            "  ",
                                            "\t",
                                            "\xC2\xA0",
                                            "\xE3\x80\x80",
                                            "\xE2\x80\x99",
                                            "\xF0\x9F\x98\x80",
                                            "\xC4\xB0"};
  std::string text;
  while (text.size() < length) {
    if (rng() % 6 == 0) {
      text.push_back(static_cast<char>(rng()));
    } else {
      text += pieces[rng() % std::size(pieces)];
    }
  }
  return text;
}

// Over 600 rounds, each of modes 0 to 5 runs with an option set chosen by the round. Every result
// must keep its kind within 0 to 21, and its text must normalize to comparison form.
TEST(TranscriptAlignment, ArbitraryInputNeverFails) {
  std::mt19937 rng(5);
  const std::uint32_t options[] = {0, kAlignExtendedRules, kAlignForward, kAlignInside, kAlignInside | kAlignForward};
  for (int round = 0; round < 600; ++round) {
    const std::string old_text = random_text(rng, rng() % 120);
    // Often let new start with old's tail so that the overlap rules are reached.
    std::string new_text = random_text(rng, rng() % 120);
    // On even rounds the new text begins with the old text's second half.
    if (round % 2 == 0) new_text = old_text.substr(old_text.size() / 2) + new_text;
    for (int mode = 0; mode <= 5; ++mode) {
      const AlignmentResult r = align_transcripts(old_text, new_text, mode, options[round % std::size(options)]);
      EXPECT_GE(r.kind, 0);
      EXPECT_LE(r.kind, 21);
      EXPECT_TRUE(is_comparison_form(comparison_form(r.text))) << r.text;
    }
  }
}

// Builds at least 64 KiB of random words per side, plus a single 64 KiB word and a copy differing
// at byte 100.
TEST(TranscriptAlignment, LongTextsStayBounded) {
  std::mt19937 rng(9);
  std::string words_a, words_b;
  while (words_a.size() < 64 * 1024) words_a += random_text(rng, 200);
  while (words_b.size() < 64 * 1024) words_b += random_text(rng, 200);
  const std::string long_word_a(64 * 1024, 'a');
  std::string long_word_b = long_word_a;
  long_word_b[100] = 'b';
  // Modes 0 to 4 run with the inside options. Only the long-word case has its kind checked; the
  // other calls need only to return.
  for (int mode = 0; mode <= 4; ++mode) {
    align_transcripts(words_a, words_b, mode, kAlignInside | kAlignExtendedRules);
    align_transcripts(words_a, words_a.substr(words_a.size() / 2), mode, kAlignInside);
    const AlignmentResult r = align_transcripts("x y " + long_word_a, long_word_b + " z", mode, kAlignInside);
    EXPECT_GE(r.kind, 0);
    align_transcripts(long_word_a, long_word_b, mode, kAlignInside);
  }
}

}  // namespace
}  // namespace pimlet
