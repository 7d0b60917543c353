#include "speech/speech_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pimlet::pocket {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";

TEST(SpeechText, NormalForm) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"....", std::string(kEllipsis) + "."},
      {"......", std::string(kEllipsis) + kEllipsis},
      {"Wait.. what", "Wait.. what"},
      {"  Hi \t\n there  ", "Hi there"},
      // No-break space, ideographic space, line separator and byte order mark are white space too.
      {"\u00A0a\u3000b\u2028\u202Fc\uFEFF", "a b c"},
      {"x\u1680\u2000y\u200A\u205Fz\u2029", "x y z"},
      {"a\u200Bb", "a\u200Bb"},  // zero-width space is not white space
      {"\xE2\x80", "\xE2\x80"},  // a cut sequence passes through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_normal_form(c.in), c.out) << c.in;
  EXPECT_EQ(clip_key("Hi  there...", "happy"), std::string("happy\nHi there") + kEllipsis);
}

TEST(SpeechText, MarkdownStripping) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"## Title *bold* > quote _it_", "Title bold quote it"},
      {"Look: ```code``` done", "Look: done"},
      {"before ```x\ny``` after ```z``` end", "before after end"},
      {"open ``` never closed", "open never closed"},
      {"``````", ""},
      {"a ```", "a"},          // too short to hold a block
      {"a ``` b", "a b"},      // no closing fence: the backticks go one by one
      {"keep...", "keep..."},  // no ellipsis step here
  };
  for (const auto& c : cases) EXPECT_EQ(strip_speech_markdown(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pimlet::pocket
