/*
 * Tests split_speech_chunks, which cuts UTF-16 text into speakable chunks and a rest kept for
 * later. The split takes the text, whether it is final, whether this is the reply's first chunk,
 * and SpeechChunkLimits. The table cases drive sentence, clause, early and length cuts, the
 * dropping of unspeakable chunks, and the wait at a point or comma that might belong to a number.
 * The Pipeline test feeds pieces through test::run_reply to show that text held back at one
 * piece's end joins the next piece.
 */
#include "conversation/speech_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failure.h"
#include "tests/support/reply_run.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// The split works on UTF-16, so cases are written in UTF-8 and converted both ways with the
// project's js_text helpers.
std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }
std::string u8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// Joins the English number words from..to, 1-based and inclusive, with single spaces. For example,
// words(1, 3) is "one two three".
std::string words(int from, int to) {
  static const char* const names[] = {"one",   "two",  "three", "four",   "five",   "six",      "seven",
                                      "eight", "nine", "ten",   "eleven", "twelve", "thirteen", "fourteen"};
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(i > from ? " " : "") + names[i - 1];
  return out;
}

TEST(SpeechChunks, Split) {
  struct Case {
    const char* name;
    std::string text;
    bool final, first;
    std::vector<std::string> chunks;
    std::string rest;
    bool early;
  };
  // Repeats ten letters and a space up to 300 units, so the spaces fall at indexes 10, 21, … 164,
  // and the next would be 175.
  const std::string long_words = [] {
    std::string text;
    while (text.size() < 300) text += "abcdefghij ";
    return text.substr(0, 300);
  }();
  const std::string long_unbroken(300, 'x');
  // A sentence end cuts unless it is the last unit received or sits inside a number. A comma cuts
  // after four words. Only a first chunk breaks early after nine words, pushed one word on by a
  // ninth "the" and never past twelve. The early flag stays false when that break follows
  // punctuation. A long run cuts at its last space before 170, but not at a space before index 21.
  // Chunks of only an ellipsis, a dash or non-Latin letters are dropped, while a bare number is
  // kept.
  const Case cases[] = {
      {"sentence, more to come", "Hello there. How are you", false, false, {"Hello there."}, "How are you", false},
      {"sentence, final", "Hello there. How are you", true, false, {"Hello there.", "How are you"}, "", false},
      {"closers go with the sentence", "He said \"Go!\") Then", false, false, {"He said \"Go!\")"}, "Then", false},
      {"no break inside a number", "It costs 3.50 today", false, false, {}, "It costs 3.50 today", false},
      // A sentence end that is the last unit received may still be a decimal point.
      {"point at the end waits", "It costs 3.", false, false, {}, "It costs 3.", false},
      {"point at the end, final", "It costs 3.", true, false, {"It costs 3."}, "", false},
      {"clause after four words",
       "Well, I think so, and then we go",
       false,
       false,
       {"Well, I think so,"},
       "and then we go",
       false},
      {"comma at the end waits", "We paid about 3,", false, false, {}, "We paid about 3,", false},
      {"early break after nine words", words(1, 11), false, true, {words(1, 9)}, "ten eleven", true},
      {"only the first chunk breaks early", words(1, 11), false, false, {}, words(1, 11), false},
      {"ninth word 'the' moves the break",
       words(1, 8) + " the ten eleven",
       false,
       true,
       {words(1, 8) + " the ten"},
       "eleven",
       true},
      {"never past the twelfth word",
       words(1, 8) + " the of and to x y",
       false,
       true,
       {words(1, 8) + " the of and to"},
       "x y",
       true},
      {"a ninth word still growing waits", words(1, 9), false, true, {}, words(1, 9), false},
      {"early break after a digit", words(1, 8) + " 42 ten", false, true, {words(1, 8) + " 42"}, "ten", true},
      {"early break after punctuation",
       words(1, 8) + " nine) ten",
       false,
       true,
       {words(1, 8) + " nine)"},
       "ten",
       false},
      {"last space before 170", long_words, false, false, {long_words.substr(0, 164)}, long_words.substr(165), false},
      {"nothing to cut", long_unbroken, false, false, {}, long_unbroken, false},
      {"a last space before 21 is too early",
       std::string(20, 'x') + " " + std::string(279, 'y'),
       false,
       false,
       {},
       std::string(20, 'x') + " " + std::string(279, 'y'),
       false},
      {"a last space at 21 cuts",
       std::string(21, 'x') + " " + std::string(278, 'y'),
       false,
       false,
       {std::string(21, 'x')},
       std::string(278, 'y'),
       false},
      {"ellipsis chunk dropped", "\xE2\x80\xA6 Yes. Sure", false, false, {"Yes."}, "Sure", false},
      {"non-Latin chunk dropped", "\xD0\x94\xD0\xB0. Yes. Sure", true, false, {"Yes.", "Sure"}, "", false},
      {"unspeakable rest dropped at the end", "Yes. \xE2\x80\x94?", true, false, {"Yes."}, "", false},
      {"a number alone is still spoken", "Yes. 42. Sure", true, false, {"Yes.", "42.", "Sure"}, "", false},
      {"empty", "", true, true, {}, "", false},
  };
  // Each case runs with default limits {} under its own trace name and checks the chunks, the rest
  // and the early flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string text = u16(c.text);
    const SpeechSplit split = split_speech_chunks(text, c.final, c.first, {});
    std::vector<std::string> chunks;
    for (std::u16string_view chunk : split.chunks) chunks.push_back(u8(chunk));
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(u8(split.rest), c.rest);
    EXPECT_EQ(split.early, c.early);
  }
}

TEST(SpeechChunks, LimitsMustBePositive) {
  // A zero in any one of the three positions, or in all three, fails with the same message.
  const SpeechChunkLimits cases[] = {{0, 9, 4}, {170, 0, 4}, {170, 9, 0}, {0, 0, 0}};
  for (const SpeechChunkLimits& limits : cases) {
    EXPECT_EQ(test::failure([&] { split_speech_chunks(u"Hi. There", false, true, limits); }),
              "speech chunk limits must be positive");
  }
}

TEST(SpeechChunks, ShortWindowCutsAtTheWindow) {
  // With the window full the unit after a sentence end is known to be outside it.
  const SpeechSplit split = split_speech_chunks(u"Hi!!!!!!!! there", false, false, {6, 9, 4});
  ASSERT_EQ(split.chunks.size(), 1u);
  // The chunk is exactly the six-unit window: "Hi" and four of the eight exclamation marks.
  EXPECT_EQ(split.chunks[0], u"Hi!!!!");
}

// Through the pipeline: the early first chunk is spoken with a comma, and a decimal point or a
// thousands comma split across pieces stays in its number.
TEST(SpeechChunks, Pipeline) {
  // Eleven words and more make the first chunk break early after nine.
  test::ReplyRun run = test::run_reply(test::reply_request(), {words(1, 11) + " and more"});
  ASSERT_FALSE(run.speech.empty());
  EXPECT_EQ(u8(run.speech[0]), words(1, 9) + ",");
  // The first piece ends on "3.", so nothing is spoken until the second piece supplies "50" and
  // the sentence end.
  run = test::run_reply(test::reply_request(), {"It costs 3.", "50 today. Fine"});
  std::vector<std::string> speech;
  for (const std::u16string& chunk : run.speech) speech.push_back(u8(chunk));
  EXPECT_EQ(speech, (std::vector<std::string>{"It costs 3.50 today.", "Fine"}));
  // After the joined "3,500", the clause is cut at its comma and "more or less" follows as the
  // final chunk.
  run = test::run_reply(test::reply_request(), {"We paid about 3,", "500 dollars, more or less"});
  speech.clear();
  for (const std::u16string& chunk : run.speech) speech.push_back(u8(chunk));
  EXPECT_EQ(speech, (std::vector<std::string>{"We paid about 3,500 dollars,", "more or less"}));
}

}  // namespace
}  // namespace pimlet
