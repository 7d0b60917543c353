#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ear/engine/transcriber.h"

namespace pimlet::ear {
namespace {

TEST(TranscriptText, Assembly) {
  // Each id stands for the bytes at its index.
  const std::vector<std::string> bytes = {
      "language English", "<asr_text>", " ", "Hello there.", " ", "", "\x80", "\xE2\x82", "\xAC", "\xF0\x9F",
      "x", "\xC3\xA9", "\xE3\x80\x80", "\xED\xA0\x80", "\xC0\xAF", "<asr_text>", "\xF4\x90\x80\x80"};
  const struct {
    std::vector<std::int32_t> tokens;
    std::string text;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5}, "Hello there."},                  // the language line and the marker go
      {{3, 4, 2}, "Hello there."},                           // no marker: only trimmed
      {{0, 1, 10, 15, 3}, "x<asr_text>Hello there."},        // what follows the first marker
      {{10, 6, 10}, "x\xEF\xBF\xBDx"},                       // a lone continuation byte
      {{7, 8}, "\xE2\x82\xAC"},                              // a character split over two tokens
      {{7, 10}, "\xEF\xBF\xBDx"},                            // a cut sequence, resumed at the faulty byte
      {{9}, "\xEF\xBF\xBD"},                                 // cut by the end
      {{13}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // a surrogate: lead alone, then two strays
      {{14}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // over-long
      {{16}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {{12, 11, 12}, "\xC3\xA9"},                            // ideographic spaces trimmed
      {{-1, 100000, 10}, "x"},                               // ids outside the table add nothing
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_text(bytes, c.tokens, 4096), c.text) << ::testing::PrintToString(c.tokens);
  try {
    transcript_text(bytes, std::vector<std::int32_t>{10, 10, 10}, 2);
    ADD_FAILURE() << "three tokens fit a budget of two";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "token budget exceeded");
  }
}

}  // namespace
}  // namespace pimlet::ear
