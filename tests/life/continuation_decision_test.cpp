/*
 * Checks parse_continuation_decision, which reads a UTF-16 answer into an outcome, an addition and
 * a reason. Also checks continuation_prompt, which lays out recent heard lines, factual context
 * and the quiet time. Answers are written as UTF-8, converted with js_text before parsing, and the
 * addition is converted back for comparison.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "life/continuation_decision.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Joins count copies of "word" with single spaces, so words(8) holds exactly eight words and
// words(0) is empty.
std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i == 0 ? "word" : " word";
  return text;
}

// The addition must hold 4 to 25 words, so the 3 and 26 word rows bracket the range. Outer blanks
// are trimmed but inner spacing is kept: tab and double space survive in the 4 word row.
TEST(ContinuationDecision, AnswerForms) {
  const std::string eight = words(8);
  // The reason is set only for wait and done, and the addition only when the outcome is continue.
  // A question mark is allowed only with ask, and then only as the single mark ending the text.
  // Marker words with a colon, in any case and spacing, are rejected, as are brackets and a third
  // member. Anything that is not a small object, including 100000 open brackets, is invalid.
  const struct {
    const char* name;
    std::string answer;
    const char16_t* outcome;
    std::string addition;
    const char16_t* reason;
  } cases[] = {
      {"wait", R"({"decision":"wait"})", u"silent", "", u"waiting for human"},
      {"done", R"({"decision":"done"})", u"silent", "", u"exchange complete"},
      {"wait with an addition", R"({"decision":"wait","addition":")" + eight + R"("})", u"invalid", "", u""},
      {"continue false", R"({"continue":false})", u"silent", "", u""},
      {"continue false with an addition", R"({"continue":false,"addition":")" + eight + R"("})", u"invalid", "", u""},
      {"continue, 8 words, trimmed", R"({"continue":true,"addition":" )" + eight + R"(\n"})", u"continue", eight, u""},
      {"add", R"({"decision":"add","addition":")" + eight + R"("})", u"continue", eight, u""},
      {"3 words", R"({"continue":true,"addition":"one two three"})", u"invalid", "", u""},
      {"4 words", R"({"continue":true,"addition":"one two  three\tfour"})", u"continue", "one two  three\tfour", u""},
      {"25 words", R"({"continue":true,"addition":")" + words(25) + R"("})", u"continue", words(25), u""},
      {"26 words", R"({"continue":true,"addition":")" + words(26) + R"("})", u"invalid", "", u""},
      {"question without ask", R"({"continue":true,"addition":"Shall we go out and play?"})", u"invalid", "", u""},
      {"ask", R"({"decision":"ask","addition":"Shall we go out and play now?"})", u"continue",
       "Shall we go out and play now?", u""},
      // A full-width mark counts as a question but does not end one.
      {"ask, full-width mark at the end", "{\"decision\":\"ask\",\"addition\":\"Shall we go out and play now\xEF\xBC\x9F\"}",
       u"invalid", "", u""},
      {"ask, full-width and plain", "{\"decision\":\"ask\",\"addition\":\"Shall we\xEF\xBC\x9F go out and play now?\"}",
       u"invalid", "", u""},
      {"ask, two marks", R"({"decision":"ask","addition":"Shall we? Go out and play now?"})", u"invalid", "", u""},
      {"ask, not at the end", R"({"decision":"ask","addition":"Shall we? go out and play now"})", u"invalid", "", u""},
      {"ACT: as written", R"({"continue":true,"addition":"ACT: fetch the ball right now"})", u"invalid", "", u""},
      {"ACT marker", R"({"continue":true,"addition":"I will act : fetch the ball now"})", u"invalid", "", u""},
      {"WANT marker, any case", R"({"continue":true,"addition":"then want: the ball right now please"})", u"invalid", "",
       u""},
      {"circled number", "{\"continue\":true,\"addition\":\"\xE2\x91\xA0 I fetch the ball now\"}", u"invalid", "", u""},
      {"bracket", R"({"continue":true,"addition":"I [fetch] the ball right now"})", u"invalid", "", u""},
      {"third member", R"({"continue":true,"addition":")" + eight + R"(","x":1})", u"invalid", "", u""},
      {"not JSON", "I think so", u"invalid", "", u""},
      {"an array", "[1,2]", u"invalid", "", u""},
      {"deep nesting", std::string(100000, '['), u"invalid", "", u""},
  };
  // Each name is streamed into its expectations. The addition is compared in UTF-8, and the reason
  // as a UTF-16 view.
  for (const auto& c : cases) {
    const ContinuationDecision decision = parse_continuation_decision(js_text::utf8_to_utf16(c.answer));
    EXPECT_EQ(decision.outcome, c.outcome) << c.name;
    EXPECT_EQ(js_text::utf16_to_utf8(decision.addition), c.addition) << c.name;
    EXPECT_EQ(decision.reason, c.reason) << c.name;
  }
}

// Ten alternating lines go in, with human at even indexes. Only indexes 2 to 9 must come out,
// labelled HUMAN and PIMLET. An empty context prints as {}, and the quiet time 5.25 is written as
// given.
TEST(ContinuationDecision, PromptKeepsTheLastEightLines) {
  std::vector<HeardLine> lines;
  for (int i = 0; i < 10; ++i) lines.push_back({i % 2 == 0 ? u"human" : u"dog", u"line " + js_text::number_to_string(i)});
  // The last line holds quotes, so the expected prompt shows them escaped inside the quoted text.
  lines.back().text = u"say \"hi\"";
  const std::u16string prompt = continuation_prompt(lines, u"", 5.25);
  EXPECT_EQ(js_text::utf16_to_utf8(prompt),
            "HEARD CONVERSATION\nHUMAN: \"line 2\"\nPIMLET: \"line 3\"\nHUMAN: \"line 4\"\nPIMLET: \"line 5\"\n"
            "HUMAN: \"line 6\"\nPIMLET: \"line 7\"\nHUMAN: \"line 8\"\nPIMLET: \"say \\\"hi\\\"\"\nFACTUAL CONTEXT\n{}\n"
            "His playback finished. The human is present and has been quiet for 5.25 seconds. No continuation has been "
            "used.");
  // With no lines, a non-empty context must appear verbatim right after the FACTUAL CONTEXT
  // heading. The integer 6 goes through the same double parameter.
  EXPECT_NE(continuation_prompt({}, u"{\"memory\":\"x\"}", 6).find(u"FACTUAL CONTEXT\n{\"memory\":\"x\"}\n"),
            std::u16string::npos);
}

}  // namespace
}  // namespace pimlet
