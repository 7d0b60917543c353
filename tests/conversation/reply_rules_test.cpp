/*
 * Tests the reply-cleaning rules one function at a time. These are restoring starred profanity,
 * stripping leaked phrases and star spans, trimming a reply's head, the numbered patterns of
 * reply_rules, the native-rule checks and the blank-reply test. Most tests are tables of input and
 * expected output, where the finished flag separates a completed reply from one still streaming;
 * while streaming, a tail that may still grow is held back. The last test streams pieces through
 * the pipeline with test::run_reply_as_chat and checks that shown and spoken text agree with
 * reply_is_blank.
 */
#include "conversation/reply_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/reply_run.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// These convert UTF-8 test literals into and out of the UTF-16 the rules work on.
std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }
std::string u8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// One input with its finished flag and the text expected back; finished false means more text may
// still follow.
struct StreamCase {
  std::string input;
  bool finished;
  std::string expected;
};

// Starred words are restored keeping the case of their letters, e.g. "BULL***" becomes all
// capitals. A single star, stars on both sides and arithmetic stay as written. A trailing
// "bullsh*" is held back while streaming, and completed once the reply is finished or a following
// character ends the word.
TEST(ReplyRules, StarredProfanity) {
  const StreamCase cases[] = {
      {"bull**", true, "bullshit"},
      {"Bulls*t", true, "Bullshit"},
      {"BULL***", true, "BULLSHIT"},
      {"bull*", true, "bull*"},
      {"what a bullsh*", false, "what a bullsh"},
      {"what a bullsh*", true, "what a bullshit"},
      {"what a bullsh*!", false, "what a bullshit!"},
      {"bull** indeed", false, "bullshit indeed"},
      {"**bull**", true, "**bull**"},
      {"no stars here", false, "no stars here"},
      {"5 * 3 = 15", true, "5 * 3 = 15"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(u8(restore_starred_profanity(u16(c.input), c.finished)), c.expected);
  }
}

// Leaked phrases are removed together with the blanks before them, whatever their spelling:
// capitals, hyphens or escaped underscores. A phrase glued to other letters, as in
// "command_queuings" or after "x", stays. "(interrupted)" takes its dots with it. A line opening
// with a capitalised speaker label ends the reply, while "Human beings" is kept.
TEST(ReplyRules, LeakedPhrases) {
  const StreamCase cases[] = {
      {"We need COMMAND-QUEUEING now", true, "We need now"},
      {"We need command\\_queuing\tnow", true, "We need now"},
      {"command_queuings", true, "command_queuings"},
      {"Sure... (interrupted)", true, "Sure"},
      {"Sure \xE2\x80\xA6 (interrupted) fine", true, "Sure \xE2\x80\xA6 fine"},
      {"Hi T_SUCCESS_D__Pimlet_ there", true, "Hi there"},
      {"xT_SUCCESS_D__Pimlet_", true, "xT_SUCCESS_D__Pimlet_"},
      {"Almost sits_ugly_good. Good dog", true, "Good dog"},
      // While streaming a tail that may still grow into a phrase is held back.
      {"Well T_SUCCESS", false, "Well "},
      {"Stop (inter", false, "Stop "},
      {"Stop(inter", false, "Stop"},
      {"I am command", false, "I am "},
      {"I am command_queuing", false, "I am "},
      {"I am command", true, "I am command"},
      {"xT_SUCC", false, "xT_SUCC"},
      {"Hello <", false, "Hello "},
      {"Hello <", true, "Hello <"},
      {"Hi<|turn>there", true, "Hithere"},
      {"Hi!\nHUMAN: what now", true, "Hi!"},
      {"Hi!\nHuman beings", true, "Hi!\nHuman beings"},
      {"Hi!\nHu", false, "Hi!"},
      {"Hi!\nHu", true, "Hi!\nHu"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.input + (c.finished ? " (finished)" : " (streaming)"));
    EXPECT_EQ(u8(strip_leaked_phrases(u16(c.input), c.finished)), c.expected);
  }
}

// strip_spans drops the stars around emphasis but keeps the words. It removes a span read as a
// stage direction, leaving the blanks on both sides, as in "Sure  ok". A star between digits or
// letters on both sides is kept. An unclosed star before several words keeps them; a short
// unclosed one is removed up to the line end.
TEST(ReplyRules, Spans) {
  const std::pair<std::string, std::string> cases[] = {
      {"That was *really* fun", "That was really fun"},
      {"**bold** move", "bold move"},
      {"Sure *wags tail* ok", "Sure  ok"},
      {"Sure * wags tail* ok", "Sure * wags tail* ok"},
      {"Hi *unclosed", "Hi "},
      {"5 * 3", "5 * 3"},
      {"5*3", "5*3"},
      {"a*b*c", "a*b*c"},
      // A stray star before several words of speech keeps them; an unclosed stage direction still goes.
      {"I *really like it. Yes we go.", "I really like it. Yes we go."},
      {"I *really like it.\nYes", "I really like it.\nYes"},
      {"Ok *wags tail happily\nYes", "Ok \nYes"},
      {"*wags tail* ok", " ok"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(u8(reply_rules::strip_spans(u16(input))), expected);
  }
}

// trim_head removes a leading name label, role line or heading before the reply. A "model" line
// goes with its line feed, while "Reply:" or a heading leaves the line feed. A bare "Reply:" is
// kept while streaming and removed once final. An ordinary first line such as "happy" or "Hello
// there" is kept.
TEST(ReplyRules, TrimHead) {
  struct Case {
    std::string input;
    bool final;
    std::string expected;
  };
  const Case cases[] = {
      {"  \xE2\x91\xA0 hi", true, "\xE2\x91\xA0 hi"},
      {"Pimlet: \xE2\x91\xA0 hi", false, "\xE2\x91\xA0 hi"},
      {"model\n\xE2\x91\xA0 hi", false, "\xE2\x91\xA0 hi"},
      {"Reply:\n\xE2\x91\xA0 hi", false, "\n\xE2\x91\xA0 hi"},
      {"**Response (happy):**\nHi", false, "\nHi"},
      {"# Woof\nHi", false, "\nHi"},
      {"Reply:", false, "Reply:"},
      {"Reply:", true, ""},
      {"Hello there\nACT:S:-", false, "Hello there\nACT:S:-"},
      {"happy\nHello", false, "happy\nHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::u16string text = u16(c.input);
    EXPECT_EQ(u8(reply_rules::trim_head(text, c.final)), c.expected);
  }
}

// head_pending is true while the text so far could still turn into a head that trim_head removes,
// such as a partial name, label or heading. A comma, a blank after a word, a digit, a quote or a
// completed first line settles it as false.
TEST(ReplyRules, HeadPending) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"Pim", true},     {"Pimlet (hap", true}, {"Reply:", true},
      {"**", true},        {"# Head", true},  {"Hello,", false},     {"Hello ", false},
      {"5 treats", false}, {"\"Hi\"", false}, {"# Head\nHi", false}, {"Pim\nHi", false},
  };
  for (const auto& [input, pending] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(reply_rules::head_pending(u16(input)), pending);
  }
}

// find reports whether a numbered rule matches and its groups. Rule 17 reads an ACT line into code
// and target, with anything past the second colon in group 2. Rule 18 reads a WANT line only with
// an accepted reason: meal but not dinner. Rule 19 matches a non-empty start of a section keyword
// line, not an ordinary word.
TEST(ReplyRules, MatchRoles) {
  struct Case {
    int rule;
    std::string input;
    bool matched;
    std::string group1;
    std::string group2;
  };
  const Case cases[] = {
      {14, "\xE2\x91\xA2 Hi there", true, "\xE2\x91\xA2", ""},
      {14, " \xE2\x91\xA6 hi", true, "\xE2\x91\xA6", ""},
      {14, "Hi \xE2\x91\xA0", false, "", ""},
      {15, "Hi\nACT:S:-", true, "", ""},
      {15, "I'll act: now", false, "", ""},
      {16, "```", true, "", ""},
      {16, "END", true, "", ""},
      {16, "ACT:S:-", false, "", ""},
      {16, "WANT", false, "", ""},
      {17, "ACT:M:t1", true, "M", "t1"},
      {17, "ACT:sit", true, "sit", ""},
      {17, "ACT:M:t1:x", true, "M", "t1:x"},
      {17, "Hello", false, "", ""},
      {18, "WANT:F:t0:meal", true, "F", "t0"},
      {18, "WANT:F:t0:dinner", false, "", ""},
      {18, "WANT", false, "", ""},
      {19, "A", true, "", ""},
      {19, "ACT:M", true, "", ""},
      {19, "WAN", true, "", ""},
      {19, "Anyway", false, "", ""},
      {19, "", false, "", ""},
      {0, "wags tail", true, "", ""},
      {0, "really", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + ": " + c.input);
    const std::u16string text = u16(c.input);
    const js_text::Match match = reply_rules::find(c.rule, text, 0);
    EXPECT_EQ(match.matched, c.matched);
    // Groups are compared only for matches; a group the match lacks is expected empty, e.g. group
    // 2 of "ACT:sit".
    if (!c.matched) continue;
    EXPECT_EQ(u8(match.group(text, 1)), c.group1);
    EXPECT_EQ(u8(match.group(text, 2)), c.group2);
  }
}

TEST(ReplyRules, TextsAndStrip) {
  EXPECT_NE(reply_rules::text(20).find(u"S sit"), std::u16string::npos);
  EXPECT_FALSE(reply_rules::text(21).empty());
  // Index 22 lies past the text table and throws std::out_of_range.
  EXPECT_THROW(reply_rules::text(22), std::out_of_range);
  // Rule 7 removes each tag match, leaving the text around it joined.
  EXPECT_EQ(u8(reply_rules::strip_all(7, u"a<bos>b<eos>")), "ab");
  try {
    // strip_all with rule 12 on this text must throw this logic_error; if it returns, the test
    // fails.
    reply_rules::strip_all(12, u"a\nb");
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Empty stream replacement");
  }
}

// cut_at_native_rule2 cuts at a line opening with a capitalised speaker label, but keeps a SAY
// line after an action even though it contains "human".
TEST(ReplyRules, CutAtNativeRuleTwo) {
  EXPECT_EQ(cut_at_native_rule2("Hi!\nHUMAN: more"), "Hi!");
  EXPECT_EQ(cut_at_native_rule2("Hi there"), "Hi there");
  EXPECT_EQ(cut_at_native_rule2("ACT:F:player\nSAY: human, run"), "ACT:F:player\nSAY: human, run");
}

// rule_flag reports a reply opening with the leading mark, also after a name label. end_signal
// reports text that runs past the reply, such as a second marked line, a speaker line or an
// end-of-turn tag.
TEST(ReplyRules, NativeRuleFlags) {
  struct Case {
    std::string text;
    bool rule_flag;
    bool end_signal;
  };
  const Case cases[] = {
      {"\xE2\x91\xA0 hi", true, false},
      {"Pimlet: \xE2\x91\xA0 hi", true, false},
      {"hi", false, false},
      {"ACT:", false, false},
      {"\xE2\x91\xA0 hi\nHUMAN:", true, true},
      {"\xE2\x91\xA0 hi\n\xE2\x91\xA1 again", true, true},
      {"hi<end_of_turn>", false, true},
      {"ACT:F:player\nSAY: hi", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NativeRuleFlags flags = native_rule_flags(c.text);
    EXPECT_EQ(flags.rule_flag, c.rule_flag);
    EXPECT_EQ(flags.end_signal, c.end_signal);
  }
}

// clean_reply_for_history cleans the speech by the same rules as the stream, but leaves ACT and
// WANT lines as written, stars included. A leaked token at the start goes along with its bold
// markup, while "Hi ... (interrupted)" is kept as is.
TEST(ReplyRules, CleanReplyForHistory) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x91\xA0 Sure! *wags tail* command-queueing done\nACT:W:-\nACT:M:*t4*",
       "\xE2\x91\xA0 Sure! done\nACT:W:-\nACT:M:*t4*"},
      {"T_SUCCESS_D__Pimlet_ **Hello**", "Hello"},
      {"\xE2\x91\xA0 Hi\nACT:S:-", "\xE2\x91\xA0 Hi\nACT:S:-"},
      // The action section stays in the history, after the cleaned speech.
      {"Hi *sniffs* there\nACT:I:t5\nWANT:E:t2:meal", "Hi there\nACT:I:t5\nWANT:E:t2:meal"},
      {"Hi ... (interrupted)", "Hi ... (interrupted)"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(clean_reply_for_history(input), expected);
  }
}

// reply_is_blank is true when nothing speakable remains after cleaning: a mark with a mood word, a
// label, tags, a stage direction, an interruption, or only an N action with an empty SAY. Any
// other action, a SAY with words, or a WANT line makes the reply not blank.
TEST(ReplyRules, ReplyIsBlank) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"\xE2\x91\xA0 ", true},
      {"\xE2\x91\xA3 happy", true},
      {"Pimlet:", true},
      {"<bos><eos>", true},
      {"\xE2\x91\xA0\nACT:N:-", true},
      {"*wags tail*\nACT:N:-", true},
      {"\xE2\x91\xA0 ... (interrupted)", true},
      {"ACT:N:-\nSAY:", true},
      {"\xE2\x91\xA0 Hi!\nACT:N:-", false},
      {"\xE2\x91\xA0\nACT:S:-", false},
      {"*really* yes", false},
      {"\xE2\x91\xA0 Sure... (interrupted)", false},
      {"ACT:M:player\nSAY:", false},
      {"ACT:N:-\nSAY: On my way", false},
      {"ACT:N:-\nWANT:F:t0:meal", false},
      // A stray star before several words of speech; a stage direction, closed or not, is still nothing.
      {"*Really, I like it a lot!", false},
      {"\xE2\x91\xA3 happy\n*really like it. Yes we go.", false},
      {"*wags tail*", true},
      {"*sniffs*", true},
      {"*sniffs", true},
      {"\xE2\x91\xA0 *wags tail happily", true},
      {"*Yes!", true},
  };
  for (const auto& [input, blank] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(reply_is_blank(input), blank);
    // clean_chat_reply must give the same verdict as reply_is_blank for every case.
    EXPECT_EQ(clean_chat_reply(input), blank);
  }
}

// The reply as the brain's chat ends it: streamed through the real pipeline, with the blank test over
// the whole text deciding whether it is withheld. What the stream keeps of a stray-star reply is spoken.
TEST(ReplyRules, StrayStarRepliesAreSpokenAndStageDirectionsWithheld) {
  struct Case {
    std::vector<std::string> pieces;
    // pieces are the chunks as the stream delivers them; joined, they are the whole text that
    // reply_is_blank judges.
    std::string text;  // final text and speech; empty: withheld
  };
  const Case cases[] = {
      {{"*Really, I like it a lot!"}, "Really, I like it a lot!"},
      {{"*Really, I ", "like it a lot!"}, "Really, I like it a lot!"},
      {{"\xE2\x91\xA3 happy", "\n*really like it. Yes we go."}, "really like it. Yes we go."},
      {{"*wags tail*"}, ""},
      {{"*sniffs*"}, ""},
      {{"\xE2\x91\xA3 happy"}, ""},
      {{"*wags tail*\nACT:N:-"}, ""},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    SCOPED_TRACE(whole);
    // A reply is withheld exactly when reply_is_blank calls the whole text blank.
    EXPECT_EQ(reply_is_blank(whole), c.text.empty());
    const test::ReplyRun run = test::run_reply_as_chat(test::reply_request(), c.pieces);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(u8(run.final_text), c.text);
    std::u16string spoken;
    // Speech segments are joined with single blanks so the spoken text can be compared with the
    // final text.
    for (const std::u16string& segment : run.speech) spoken += (spoken.empty() ? u"" : u" ") + segment;
    EXPECT_EQ(u8(spoken), c.text);
  }
}

}  // namespace
}  // namespace pimlet
