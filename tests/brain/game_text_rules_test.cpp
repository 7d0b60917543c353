/*
 * Table-driven tests of the text rules that normalize and repair model replies for the game. These
 * include ACT prefix normalization, splitting semicolon action lists outside JSON, splitting
 * lines, the full rule pipeline, repairing the SAY line, a lenient check for JSON objects,
 * rejecting replies, and rewriting a reply in each mode. The last two tests reach the low-level
 * matcher, which returns byte ranges for its groups, and the per-rule replacements, which append
 * to an output string.
 */
#include "brain/session/game_text_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet::llama {
namespace {

const std::string one = "\xE2\x91\xA0";  // ①
const std::string two = "\xE2\x91\xA1";  // ②

// A TextCase pairs an input text with the output that the function under test must return for it.
struct TextCase {
  std::string input;
  std::string expected;
};

// Underscore or spaced separators become colons only when ACT begins a line and both fields are
// filled in, so "xACT_N_player", "ACT_N_ " and "ACT__" stay as they are. Every line is handled,
// not just the first.
TEST(GameTextRules, NormalizeActPrefixes) {
  const TextCase cases[] = {
      {"ACT_N_player", "ACT:N:player"},
      {"ACT : N : player", "ACT:N:player"},
      {"ACT: F: player", "ACT:F:player"},
      {"ACT:N:player", "ACT:N:player"},
      {"ACTION: N", "ACTION: N"},
      {"xACT_N_player", "xACT_N_player"},
      {one + " ACT:F:player\nACT_S_-", one + " ACT:F:player\nACT:S:-"},
      {"ACT_N_ ", "ACT_N_ "},
      {"ACT__", "ACT__"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_act_prefixes(c.input), c.expected);
  }
}

// A semicolon splits actions only outside JSON strings and braces, and an escaped quote does not
// end a string. A space after the semicolon stays at the start of the new line, and semicolons in
// a SAY piece are left alone.
TEST(GameTextRules, SplitActionList) {
  const TextCase cases[] = {
      {"ACT:F:player;ACT:S:-", "ACT:F:player\nACT:S:-"},
      {"ACT:G:o12:{\"a\":\"x;y\"};ACT:S:-", "ACT:G:o12:{\"a\":\"x;y\"}\nACT:S:-"},
      {"ACT:G:o12:{\"a\":1;\"b\":2}", "ACT:G:o12:{\"a\":1;\"b\":2}"},
      {"ACT:G:o1:{\"a\":\"q\\\";\"};ACT:S:-", "ACT:G:o1:{\"a\":\"q\\\";\"}\nACT:S:-"},
      {"SAY: wait; no", "SAY: wait; no"},
      {"ACT:F:player; SAY: hi; there", "ACT:F:player\n SAY: hi; there"},
      {"SAY: ok\nACT:S:-;ACT:F:player", "SAY: ok\nACT:S:-\nACT:F:player"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(split_action_list(c.input), c.expected);
  }
}

// Each piece is trimmed of spaces and \r, and blank lines between entries are dropped. A leading
// newline still gives an empty first piece, and empty input gives no pieces at all.
TEST(GameTextRules, SplitActionLines) {
  struct Case {
    std::string input;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"ACT:F:x\nACT:S:-", {"ACT:F:x", "ACT:S:-"}},
      {"ACT:F:x \r\n\n  ACT:S:-\n", {"ACT:F:x", "ACT:S:-"}},
      {"\nACT:F:x", {"", "ACT:F:x"}},
      {"solo", {"solo"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(split_action_lines(c.input), c.pieces);
  }
}

// The pipeline adds ACT:N:- after a marker line that has no action, and it strips bullets, bold,
// numbering and code fences, although a fence leaves a trailing newline. An empty or "none" action
// becomes ACT:N:-, and "Action:" or a bare "F:player" gets the ACT: prefix. Several actions on one
// line are split apart, and quotes around SAY text, the end-of-turn token and empty SAY lines are
// removed.
TEST(GameTextRules, ApplyGameRules) {
  const TextCase cases[] = {
      {one + "\nSAY: hi", one + "\nACT:N:-\nSAY: hi"},
      {"- **ACT:F:player**\nSAY: hi", "ACT:F:player\nSAY: hi"},
      {"1. ACT:F:player\n2. SAY: hi", "ACT:F:player\nSAY: hi"},
      {"```\nACT:F:player\nSAY: hi\n```", "ACT:F:player\nSAY: hi\n"},
      {"ACT:F:player\nACT:\nSAY: hi", "ACT:F:player\nACT:N:-\nSAY: hi"},
      {"ACT:F:player\nACT: none\nSAY: hi", "ACT:F:player\nACT:N:-\nSAY: hi"},
      {"Action: F:player\nSAY: hi", "ACT:F:player\nSAY: hi"},
      {"F:player\nSAY: hi", "ACT:F:player\nSAY: hi"},
      {"ACT:F:player ACT:S:- ACT:b:-\nSAY: hi", "ACT:F:player\nACT:S:-\nACT:b:-\nSAY: hi"},
      {"ACT:F:player\nSAY: \"Coming!\"", "ACT:F:player\nSAY: Coming!"},
      {"ACT:F:player\nSAY: hi<end_of_turn>", "ACT:F:player\nSAY: hi"},
      {"ACT:F:player\nSAY:\nSAY: On my way", "ACT:F:player\nSAY: On my way"},
      {"ACT:F:player\nSAY: one\nSAY: two", "ACT:F:player\nSAY: one\nSAY: two"},
      {"ACT:F:player;ACT:S:-\nSAY: ok", "ACT:F:player\nACT:S:-\nSAY: ok"},
      {"ACT:F:player\nSAY: Right behind you.", "ACT:F:player\nSAY: Right behind you."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(apply_game_rules(c.input), c.expected);
  }
}

// A SAY that follows an action on the same line moves to its own line, however much whitespace
// lies between them. A marker line after blank lines becomes the SAY line, unless it reads like an
// action, is cut short or is bare. ACT:N lines after the SAY line are dropped, but other actions
// stay. Text that does not begin with ACT is left as it is.
TEST(GameTextRules, RepairSayLine) {
  const TextCase cases[] = {
      {"ACT:F:player SAY: Coming!", "ACT:F:player\nSAY: Coming!"},
      {"ACT:F:player \t SAY: x", "ACT:F:player\nSAY: x"},
      {"ACT:F:player\nACT:S:- SAY: Sit!", "ACT:F:player\nACT:S:-\nSAY: Sit!"},
      {"  " + one + "\n ACT:F:player SAY: Coming!", "  " + one + "\n ACT:F:player\nSAY: Coming!"},
      {"ACT:F:player\n\n \n" + two + " Right behind you", "ACT:F:player\nSAY:" + two + " Right behind you"},
      {"ACT:F:player\n" + two + " N: no", "ACT:F:player\n" + two + " N: no"},
      {"ACT:F:player\n" + two + " AC", "ACT:F:player\n" + two + " AC"},
      {"ACT:F:player\n" + two, "ACT:F:player\n" + two},
      {"ACT:F:player\nHello", "ACT:F:player\nHello"},
      {"ACT:F:player\nSAY: ok\nACT:N:", "ACT:F:player\nSAY: ok"},
      {"ACT:F:player\nSAY: ok\n  ACT:N:-\nACT:N:\n", "ACT:F:player\nSAY: ok"},
      {"ACT:F:player\nSAY: ok\nACT:C:-", "ACT:F:player\nSAY: ok\nACT:C:-"},
      {"ACT:F:player SAY: ok\nACT:N:-", "ACT:F:player\nSAY: ok"},
      {"Hello ACT:F:player SAY: x", "Hello ACT:F:player SAY: x"},
      {"ACT:F:player", "ACT:F:player"},
      {"ACT", "ACT"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(repair_say_line(c.input), c.expected);
  }
}

TEST(GameTextRules, JsonObjectText) {
  struct Case {
    std::string text;
    bool object;
  };
  const Case cases[] = {
      {"", false},
      {"[1]", false},
      {"{}", true},
      {"{\"a\": NaN}", true},
      {"{\"a\":NaNx}", false},
      {"{\"a\":xNaN}", false},
      {"{\"a\":01,\"b\":0x1F,\"c\":-Infinity,\"d\":1e5,\"e\":-.5}", true},
      {"{\"a\":1a}", false},
      {"{\"a\":\"NaN; 1a\"}", true},
      {"{\"a\":\"\\u00e9\"}", true},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":1", false},
      {"{a:1}", false},
      {"{\"a\":[1,Infinity]}", true},
      {"{\"a\":1} {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_json_object_text(c.text), c.object);
  }
}

TEST(GameTextRules, ReplyRejection) {
  std::string eight;
  // Eight ACT:S:- lines, the most actions a reply may carry; a ninth is rejected.
  for (int i = 0; i < 8; ++i) eight += "ACT:S:-\n";
  struct Case {
    std::string reply;
    bool rejected;
  };
  // Among the rejections: N with a target other than "-", N or a leading C mixed with other
  // actions, an action inside the SAY text, plain prose, a G payload that is not JSON, a digit
  // code and the code "ba". The underscore form with SAY on the same line still passes.
  const Case cases[] = {
      {"ACT:F:player\nSAY: Coming!", false},
      {one + "\nACT:F:player\nSAY: Coming!", false},
      {"ACT:N:-\nSAY: hi", false},
      {"ACT:F:player\nACT:G:o12", false},
      {eight + "SAY: hi", false},
      {eight + "ACT:S:-\nSAY: hi", true},
      {"ACT:N:player\nSAY: no", true},
      {"ACT:F:player\nACT:N:-\nSAY: ok", true},
      {"ACT:C:-\nACT:F:player\nSAY: ok", true},
      {"ACT:F:player\nSAY: I will ACT:S:-", true},
      {"Hello there", true},
      {"ACT:G:o12:{x}\nSAY: hi", true},
      {"ACT:G:o12:{\"n\":NaN}\nSAY: hi", false},
      {"ACT:9:player\nSAY: hi", true},
      {"ACT:ub:o1\nSAY: hi", false},
      {"ACT:ba:o1\nSAY: hi", true},
      {"ACT_F_player SAY: go", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(game_reply_rejected(c.reply), c.rejected);
  }
}

// Mode 0 returns the text unchanged. Mode 1 fixes prefixes but keeps the line order and any extra
// lines. Mode 2 also moves actions above the SAY line, drops the trailing text and strips a
// leading name label from the SAY text.
TEST(GameTextRules, RewriteGameReply) {
  struct Case {
    std::string input;
    int mode;
    std::string expected;
  };
  const Case cases[] = {
      {"not a reply at all", 0, "not a reply at all"},
      {"ACT_N_player", 0, "ACT_N_player"},
      {"ACT_F_player\nSAY: hi", 1, "ACT:F:player\nSAY: hi"},
      {"ACT:F:player\nSAY: Sure\nACT:S:-\nmore", 2, "ACT:F:player\nACT:S:-\nSAY: Sure"},
      {"ACT:F:player\nSAY: Sure\nACT:S:-\nmore", 1, "ACT:F:player\nSAY: Sure\nACT:S:-\nmore"},
      {"ACT:M:o7\nSAY: Pimlet: quiet now", 2, "ACT:M:o7\nSAY: quiet now"},
      {"ACT:M:o7\nSAY: Pimlet: quiet now", 1, "ACT:M:o7\nSAY: Pimlet: quiet now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " / " + std::to_string(c.mode));
    EXPECT_EQ(rewrite_game_reply(c.input, c.mode), c.expected);
  }
}

// Rule 1 matches only once an action line and a non-empty SAY line are both finished by a newline;
// a lowercase "say" counts.
TEST(GameTextRules, CompleteReplyEndsGeneration) {
  struct Case {
    std::string text;
    bool complete;
  };
  const Case cases[] = {
      {"ACT:F:player\nSAY: Coming!\n", true},
      {"ACT:F:player\nSAY: Coming!", false},
      {"ACT:F:player\nSAY:\n", false},
      {"ACT:F:player\nsay: ok\n", true},
      {"ACT:F:player\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_game_rule(1, c.text, 0).matched, c.complete);
  }
}

TEST(GameTextRules, MatchRecordAndErrors) {
  const std::string line = "ACT:G:o12:{\"a\":1}";
  const GameRuleMatch match = find_game_rule(14, line, 0);
  ASSERT_TRUE(match.matched);
  // Groups are [start, end) byte ranges: in "ACT:G:o12:{...}" group 1 is "G" at 4 to 5, group 2 is
  // "o12" at 6 to 9, and group 3 runs from 10 to the end.
  EXPECT_EQ(match.groups[1], (std::pair<std::uint64_t, std::uint64_t>{4, 5}));
  EXPECT_EQ(match.groups[2], (std::pair<std::uint64_t, std::uint64_t>{6, 9}));
  EXPECT_EQ(match.groups[3], (std::pair<std::uint64_t, std::uint64_t>{10, line.size()}));
  // A group that took no part reads as an empty text at 0.
  const GameRuleMatch bare = find_game_rule(14, "ACT:S:-", 0);
  ASSERT_TRUE(bare.matched);
  EXPECT_EQ(bare.groups[3], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // Rule numbers such as 25 and -1 lie outside the table and throw out_of_range; a start offset of
  // 4 past a three-byte subject fails as a runtime_error.
  EXPECT_THROW(find_game_rule(25, "x", 0), std::out_of_range);
  EXPECT_THROW(find_game_rule(-1, "x", 0), std::out_of_range);
  try {
    find_game_rule(1, "abc", 4);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Game rule match failed");
  }
}

TEST(GameTextRules, Replacements) {
  const std::string subject = "ab";
  GameRuleMatch match;
  match.matched = true;
  // Over "ab", group 0 is the whole text, group 1 is "a", group 2 is "b" and group 3 is empty.
  match.groups = {{{0, 2}, {0, 1}, {1, 2}, {0, 0}}};
  struct Case {
    int rule;
    std::string appended;
  };
  const Case cases[] = {{2, "a\nACT:N:-"}, {3, "a"},    {4, ""},   {5, "\nACT:N:-"}, {6, "aACT:"},
                        {7, "aACT:b"},     {8, "a\nb"}, {9, "ab"}, {10, ""},         {11, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each rule appends to out and keeps the leading ">"; rule 7, for instance, appends "a", then
    // "ACT:", then "b".
    std::string out = ">";
    game_rule_replacement(c.rule, subject, match, out);
    EXPECT_EQ(out, ">" + c.appended);
  }
}

}  // namespace
}  // namespace pimlet::llama
