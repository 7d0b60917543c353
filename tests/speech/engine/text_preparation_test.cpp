/*
 * Tests split_sentences and prepare_text against tables of inputs and expected results. A piece
 * ends after '.', '?' or '!' when white space follows and the word is not a listed abbreviation,
 * matched without regard to case; pieces are trimmed. A piece over 300 bytes is cut, preferring a
 * clause mark, then a space, and never splitting a UTF-8 character. prepare_text drops quotes,
 * capitalises the first ASCII letter, adds a full stop and picks the frames to run after the end
 * of speech.
 */
#include "speech/engine/text_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pimlet::pocket_tts {
namespace {

using Sentences = std::vector<std::string>;

// The break comes right after the mark, so a closing quote starts the next piece. Marks with no
// white space after them, as in "3.14" or "Hi.There", never split.
TEST(TextPreparation, SentenceEnds) {
  const struct {
    std::string text;
    Sentences expected;
  } cases[] = {
      {"  no marks here", {"no marks here"}},
      {" \t\n\r ", {}},
      {"", {}},
      {"Wait... then more words. Done", {"Wait... then more words.", "Done"}},
      {"Really?", {"Really?"}},
      {"Is it? Yes! Good.", {"Is it?", "Yes!", "Good."}},
      {"Dr. Smith met mRs. Jones. They left.", {"Dr. Smith met mRs. Jones.", "They left."}},
      {"I saw the cat. It ran.", {"I saw the cat.", "It ran."}},
      {"Ask St. Col. Prof. Lee. ok", {"Ask St. Col. Prof. Lee.", "ok"}},
      {"She said \"go.\" Then left.", {"She said \"go.", "\" Then left."}},
      {"It's 'done.' Right", {"It's 'done.", "' Right"}},
      {"Pi is 3.14 today. Yes", {"Pi is 3.14 today.", "Yes"}},
      {"see a.b and end.\nNext line. Last", {"see a.b and end.\nNext line.", "Last"}},
      {"Hi.There", {"Hi.There"}},
      {"st. Louis. Ok", {"st. Louis.", "Ok"}},
      {"Go!  \n  Now", {"Go!", "Now"}},  // leading white space of the next sentence goes
      {"end. ", {"end."}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.expected) << c.text;
}

TEST(TextPreparation, LongSentencesAreCut) {
  // Words of nine bytes and a space, with a comma at byte 250.
  std::string clause(700, 'a');
  // Spaces fall at bytes 9, 19 and so on up to 549.
  for (std::size_t i = 9; i < clause.size(); i += 10) clause[i] = ' ';
  clause[250] = ',';
  clause.back() = 'z';
  const std::string hard(400, 'x');
  std::string kanji = "a";
  // The first piece is "a" followed by three-byte characters starting at bytes 1, 4, ..., 298,
  // 301. Byte 300 lies inside the character at 298.
  for (int i = 0; i < 120; ++i) kanji += "\xE6\x97\xA5";  // 3-byte characters, no space
  const std::string tail_clauses = std::string(300, 'b') + ",; " + std::string(10, 'c');

  const struct {
    std::string name, text;
    Sentences expected;
  } cases[] = {
      {"comma then space", clause, {clause.substr(0, 251), clause.substr(251, 549 - 251), clause.substr(550)}},
      {"no break", hard, {hard.substr(0, 300), hard.substr(300)}},
      // Byte 300 falls inside a character: the cut moves back to its first byte.
      {"no break inside characters", kanji, {kanji.substr(0, 298), kanji.substr(298)}},
      {"exactly the limit", std::string(300, 'y'), {std::string(300, 'y')}},
      {"marks after a hard cut are skipped", tail_clauses, {std::string(300, 'b'), std::string(10, 'c')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split_sentences(c.text);
    EXPECT_EQ(got, c.expected);
    for (const auto& piece : got) EXPECT_LE(piece.size(), 300u);
  }
}

// With -1, the table gives 5 frames for one to four words and 3 for five or more words or for
// empty text. A configured value is used as given.
TEST(TextPreparation, PrepareSentence) {
  const struct {
    std::string in;
    int configured;
    std::string text;
    int frames;
  } cases[] = {
      {"\xE2\x80\x9Chello there\xE2\x80\x9D", -1, "Hello there.", 5},
      {"this has six words in it!", -1, "This has six words in it!", 3},
      {"one two three four", -1, "One two three four.", 5},
      {"one two three four five", -1, "One two three four five.", 3},
      {"\"\"", -1, "", 3},
      {"\"\"", 7, "", 7},
      {"'word'", -1, "Word.", 5},
      {"\xE2\x80\x98word\xE2\x80\x99", -1, "Word.", 5},
      {"`code` \"quoted\" 9", 4, "Code quoted 9.", 4},
      {"line one\nline two\r\nend?", -1, "Line one line two  end?", 3},
      {"trailing comma,", -1, "Trailing comma,", 5},
      {"  \xC3\xA9t\xC3\xA9  ", -1, "\xC3\xA9t\xC3\xA9", 5},  // only ASCII letters change case
      {"don't stop", -1, "Don't stop.", 5},
  };
  for (const auto& c : cases) {
    const auto got = prepare_text(c.in, c.configured);
    EXPECT_EQ(got.text, c.text) << c.in;
    EXPECT_EQ(got.frames_after_eos, c.frames) << c.in;
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
