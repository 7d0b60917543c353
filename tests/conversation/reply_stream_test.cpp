/*
 * Tests the streaming reply parser: how a head sets the delivery level and hides itself, how head
 * words are read on their own, how the trailing ACT/WANT section is held back and turned into
 * actions and wants, how inline action tags are stripped, and how the rules cope with input at the
 * size limit. Most cases push pieces through test::run_reply and compare the level, final text and
 * streamed text. Others drive a ReplyStream directly by filling its buffer and calling feed(true),
 * or call parse_style_word, parse_mood_word, check_action_letter, strip_action_tags and
 * reply_rules::find alone.
 */
#include "conversation/reply_stream.h"
#include "conversation/reply_pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversation/reply_head.h"
#include "conversation/reply_lines.h"
#include "conversation/reply_rules.h"
#include "tests/support/failure.h"
#include "tests/support/reply_run.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using test::run_reply;

// The parser works on UTF-16 text while expectations are written as UTF-8 literals, so these two
// convert in each direction.
std::u16string u16(std::string_view text) { return js_text::utf8_to_utf16(text); }
std::string u8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// What the first `count` pieces display while the reply is still streaming.
std::u16string streamed_without_end(const std::vector<std::string>& pieces, std::size_t count) {
  // The request is admitted first, and every piece is then parsed under pipeline.reply_id(); no
  // end-of-reply step is ever run, so text still held back waiting for more input is never
  // counted.
  ReplyPipeline pipeline({});
  pipeline.admit_request(test::reply_request());
  std::u16string shown;
  for (std::size_t i = 0; i < count; ++i) {
    for (const ResponseItem& item : pipeline.parse_piece(pipeline.reply_id(), u16(pieces[i]))) {
      // Only delta items count as displayed text; any other item kind the pipeline yields is
      // ignored here.
      if (item.kind == ResponseItem::delta) shown += item.text;
    }
  }
  return shown;
}

// The head decides the delivery level and where the displayable body starts; pieces show that nothing
// is displayed before the head is decided.
TEST(ReplyStream, Head) {
  // silent_pieces is the prefix length passed to streamed_without_end; for {"quiet:", " ", "Shh"}
  // it is 2, because the head stays undecided until "Shh" arrives.
  struct Case {
    std::vector<std::string> pieces;
    std::int32_t level;  // of the speech segments; -1 when nothing is spoken
    std::string final_text;
    std::size_t silent_pieces;  // leading pieces that must not display anything
  };
  // The cases separate a head word from ordinary text: lowercase "happy Hello" gives level 4 and
  // drops the word, and capitalized "Happy: Hello" with a colon does the same, but "Happy Hello"
  // without a colon stays text at level 0, and "happyness" is one longer word, so it is kept
  // whole.
  const Case cases[] = {
      {{"\xE2\x91\xA2 Hi there"}, 3, "Hi there", 0},
      {{"\xE2\x91\xA3 happy Hi"}, 4, "Hi", 0},
      {{"\xE2\x91\xA3 happy: hi"}, 4, "happy: hi", 0},
      {{"\xE2\x91\xA3 happy/playful\nHi"}, 4, "Hi", 0},
      {{"Happy: Hello"}, 4, "Hello", 0},
      {{"happy\nHello"}, 4, "Hello", 0},
      {{"happy Hello"}, 4, "Hello", 0},
      {{"Happy Hello"}, 0, "Happy Hello", 0},
      {{"happyness"}, 0, "happyness", 0},
      {{"playful \xE2\x80\x9CYes!\xE2\x80\x9D"}, 5, "\xE2\x80\x9CYes!\xE2\x80\x9D", 0},
      {{"quiet:", " ", "Shh"}, 6, "Shh", 2},
      {{"\xE2\x91\xA0", " hap", "py", " Yes"}, 1, "Yes", 3},
      // A head alone never displays, not even at the end.
      {{"\xE2\x91\xA3"}, -1, "", 1},
      {{"\xE2\x91\xA3 happy\n"}, -1, "", 1},
      {{"happy:"}, -1, "", 1},
      // Circled numbers past the six tokens give no level and are never shown.
      {{"\xE2\x91\xA6 Hi \xE2\x91\xAB"
        "there"},
       0,
       "Hi there",
       0},
      // Labels and headers before the head, streamed a letter at a time, never reach the page.
      {{"d", "o", "g", ":", " H", "i"}, 0, "Hi", 5},
      {{"Dog: \xE2\x91\xA4 Hi"}, 5, "Hi", 0},
      {{"```", "json", "\n", "Hi"}, 0, "Hi", 3},
      {{"Reply:", "\n", "Hello"}, 0, "Hello", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    // ASSERT_EQ returns from the whole test, so an error in one case also skips every case after
    // it.
    test::ReplyRun run = run_reply(test::reply_request(), c.pieces);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.level, c.level);
    EXPECT_EQ(u8(run.final_text), c.final_text);
    // The streamed text is the final text: nothing shown was taken back.
    EXPECT_EQ(u8(js_text::trim(run.streamed)), c.final_text);
    EXPECT_EQ(streamed_without_end(c.pieces, c.silent_pieces), u"");
  }
}

// Head words on their own: what each needs before it can decide.
TEST(ReplyStream, HeadWords) {
  // style chooses between parse_style_word and parse_mood_word; final means no more input will
  // follow; expected holds level, consumed and need_more in that order.
  struct Case {
    bool style;
    std::string view;
    bool final;
    HeadWord expected;
  };
  // Traces: "hap" asks for more while streaming and gives nothing once final; "happy:" consumes
  // all 6 units at level 4; "quiet \"Shh\"" consumes the 6 units of "quiet " at level 6; style
  // words carry no level but consume their separator too, 7 for "gentle\nHi" and 8 for "gentle
  // Hi".
  const Case cases[] = {
      {false, "hap", false, {0, 0, 1}},       {false, "hap", true, {0, 0, 0}},
      {false, "  happy:", false, {0, 0, 1}},  {false, "happy:", true, {4, 6, 0}},
      {false, "happy ", true, {0, 0, 0}},     {false, "quiet \"Shh\"", false, {6, 6, 0}},
      {false, "Quiet Shh", false, {0, 0, 0}}, {false, "angry!", false, {0, 0, 0}},
      {true, "gentle\nHi", false, {0, 7, 0}}, {true, "gentle  Hi", false, {0, 8, 0}},
      {true, "gentle hi", false, {0, 0, 0}},  {true, "gentle: Hi", false, {0, 0, 0}},
      {true, "gentle/", false, {0, 0, 1}},    {true, "gen", true, {0, 0, 0}},
      {true, "Gentle\nHi", false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    const HeadWord word = c.style ? parse_style_word(u16(c.view), c.final) : parse_mood_word(u16(c.view), c.final);
    EXPECT_EQ(word.level, c.expected.level);
    EXPECT_EQ(word.consumed, c.expected.consumed);
    EXPECT_EQ(word.need_more, c.expected.need_more);
  }
}

// A line that may open the action section is held back while it streams and never displayed.
TEST(ReplyStream, ActionSectionIsNeverDisplayed) {
  // Each case splits the action line across piece boundaries, for example a lone "A" after the
  // line feed that could still become ACT, so the held-back text is tested at every split.
  const std::vector<std::vector<std::string>> cases = {
      {"Sure thing.\nA", "CT", ":", "S"},
      {"Sure thing.\nACT ", ": S"},
      {"Sure thing.\nW", "ANT ", ": E:t2:meal\nACT:S"},
      {"Sure thing.", "\n", "ACT:S"},
  };
  for (const std::vector<std::string>& pieces : cases) {
    SCOPED_TRACE(pieces.front() + pieces[1]);
    const test::ReplyRun run = run_reply(test::reply_request(), pieces);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(u8(run.streamed), "Sure thing.");
    EXPECT_EQ(u8(run.final_text), "Sure thing.");
    ASSERT_TRUE(run.plan);
    // The first planned action is code S with no target, as written after "ACT:".
    EXPECT_EQ(run.plan->first, (ReplyAction{u"S", std::nullopt}));
  }
}

// The action section: how many lines of each kind make a plan, an error or a dropped want.
TEST(ReplyStream, ActionLines) {
  struct Case {
    const char* name;
    std::string section;
    bool actions_invalid, wants_invalid;
    std::vector<ReplyAction> actions;
    std::vector<ReplyWant> wants;
  };
  const ReplyAction sit{u"S", std::nullopt};
  const ReplyWant eat{u"E", u"t2", u"meal"};
  // Four action lines are rejected, while the three in "action words" are accepted and mapped to
  // S, L and F. A bad want line only sets wants_invalid and keeps the actions, but any bad action
  // line voids the whole section.
  const Case cases[] = {
      {"one action", "ACT:S", false, false, {sit}, {}},
      {"action words", "ACT: sit\nACT:look:T3\nACT:Fetch:t1", false, false, {sit, {u"L", u"T3"}, {u"F", u"t1"}}, {}},
      {"four actions", "ACT:S\nACT:W\nACT:B\nACT:K", true, false, {}, {}},
      {"wants only", "WANT:E:t2:meal", true, false, {}, {}},
      {"no lines", "ACT:", true, false, {}, {}},
      {"bad action line", "ACT:S\nACT:M", true, false, {}, {}},
      {"unknown word", "ACT:fly:t1", true, false, {}, {}},
      {"one want", "ACT:S\nWANT:E:t2:meal", false, false, {sit}, {eat}},
      {"blank before the colon", "ACT:S\nWANT : E : t2 : meal", false, false, {sit}, {eat}},
      {"two wants", "ACT:S\nWANT:E:t2:meal\nWANT:B:-:quiet", false, true, {sit}, {}},
      {"refused want", "ACT:S\nWANT:E:t3:meal", false, true, {sit}, {}},
      {"want cut short", "ACT:S\nWANT", false, true, {sit}, {}},
      {"N drops its target", "ACT:N:t3", false, false, {{u"N", std::nullopt}}, {}},
      {"D keeps its target here", "ACT:D:t1", false, false, {{u"D", u"t1"}}, {}},
      {"colon target on a targetless code", "ACT:S:a:b", false, false, {sit}, {}},
      {"colon target elsewhere", "ACT:M:a:b", true, false, {}, {}},
      {"trailing lines dropped", "ACT:S\n```\nend", false, false, {sit}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyStream stream;
    // The buffer is filled by hand and feed(true) parses it as finished input, without any
    // pipeline.
    stream.buffer = u16("Okay.\n" + c.section);
    stream.feed(true);
    EXPECT_EQ(stream.actions_invalid != 0, c.actions_invalid);
    EXPECT_EQ(stream.wants_invalid != 0, c.wants_invalid);
    EXPECT_EQ(stream.wants, c.wants);
    EXPECT_EQ(u8(stream.display), "Okay.");
    // An invalid action list leaves no section at all, so there is nothing further to compare.
    if (c.actions_invalid) {
      EXPECT_FALSE(stream.section);
      continue;
    }
    ASSERT_TRUE(stream.section);
    EXPECT_EQ(stream.section->actions, c.actions);
    // Offset 5 is the length of "Okay.", so the section starts just past the displayed text, at
    // its line feed.
    EXPECT_EQ(stream.section->offset, 5u);
  }
}

TEST(ReplyStream, WantCodesAndTargets) {
  struct Case {
    std::u16string code, target;
    bool allowed;
  };
  // Each code accepts only some target shapes: L accepts i12 but not t7, Z needs a real target and
  // refuses "-", lowercase m is refused, and the bare prefixes "i" and "t" without digits are
  // refused.
  const Case cases[] = {
      {u"E", u"t3", false}, {u"E", u"t2", true}, {u"D", u"t1", false}, {u"D", u"-", true},   {u"Q", u"i12", false},
      {u"L", u"i12", true}, {u"I", u"i7", true}, {u"Q", u"t6", true},  {u"L", u"t7", false}, {u"N", u"-", false},
      {u"C", u"-", false},  {u"T", u"-", false}, {u"H", u"-", true},   {u"H", u"t5", true},  {u"U", u"-", false},
      {u"Y", u"t4", true},  {u"Z", u"t4", true}, {u"Z", u"-", false},  {u"X", u"t6", true},  {u"F", u"t2", false},
      {u"P", u"t0", true},  {u"R", u"t3", true}, {u"M", u"", false},   {u"m", u"t1", false}, {u"V", u"t1", false},
      {u"L", u"i", false},  {u"L", u"t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u8(c.code + u" " + c.target));
    EXPECT_EQ(check_action_letter({c.code, c.target, u"meal"}), c.allowed);
  }
}

TEST(ReplyStream, ActionTags) {
  struct Case {
    std::string text;
    bool finished;
    std::string expected;
  };
  // While unfinished, an unclosed tag at the end is hidden because it may still close. Once
  // finished, "Sure <S" with no colon is kept as text, but "Sure <S: sit" is still removed.
  const Case cases[] = {
      {"Sure <S: sit > now", true, "Sure  now"},
      {"Sure <S:sit>now", false, "Sure now"},
      {"a < b", true, "a < b"},
      {"a <b: c>", true, "a <b: c>"},
      {"Sure <S:", false, "Sure "},
      {"Sure <S", false, "Sure "},
      {"Sure <S", true, "Sure <S"},
      {"Sure <S: sit", true, "Sure "},
      {"Sure <S: sit now", false, "Sure  now"},
      {"x <Q:t1 and more", true, "x  and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u8(strip_action_tags(u16(c.text), c.finished)), c.expected);
  }
  // Streamed through the pipeline, the tag is never shown.
  const test::ReplyRun run = run_reply(test::reply_request(), {"Sure <S:", " sit", " > now"});
  EXPECT_EQ(u8(run.streamed), "Sure  now");
}

// reset clears the parse state (section, buffer, level) but keeps the configured input_limit.
TEST(ReplyStream, ResetKeepsTheInputLimit) {
  ReplyStream stream;
  stream.input_limit = 10;
  stream.buffer = u"\u2463 Hi\nACT:S";
  stream.feed(true);
  ASSERT_TRUE(stream.section);
  stream.reset();
  EXPECT_EQ(stream.input_limit, 10u);
  EXPECT_FALSE(stream.section);
  EXPECT_TRUE(stream.buffer.empty());
  EXPECT_EQ(stream.level, 0u);
}

// The reply rules this parser leans on, by role.
TEST(ReplyStream, HeadAndSectionRules) {
  // Rules are named only by number; the cases show rule 13 accepting short prefixes that could
  // still grow into a label or fence, rule 19 needing ACT or WANT followed by a blank or colon,
  // and rule 15 needing a line feed before WANT.
  struct Case {
    int rule;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {13, "d", true},
      {13, "Dog", true},
      {13, "dog (happy):", true},
      {13, "do you", false},
      {13, "```json", true},
      {13, "```json x", false},
      {13, "", true},
      {13, "model\r", true},
      {11, "model\r", false},
      {11, "Hi!", true},
      {13, "**Pimlet** (hap", true},
      {19, "ACT ", true},
      {19, "WANT\t", true},
      {19, "ACT: S", true},
      {19, "ACTION", false},
      {19, "Wait", false},
      {19, "", false},
      {15, "\nWANT :", true},
      {15, "I WANT: x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + " " + c.text);
    // Each rule is searched from position 0, and only whether it matched is checked.
    EXPECT_EQ(reply_rules::find(c.rule, u16(c.text), 0).matched, c.matches);
  }
}

}  // namespace
}  // namespace pimlet

namespace pimlet {
namespace {

// Model output at its size limit that a careless pattern or loop would choke on: every reply still
// completes (or fails only where its own format is broken), and quickly enough for a test.
TEST(ReplyStream, HostileReplies) {
  // Every input below is built to sit at or just under this limit.
  const std::size_t limit = ReplyStream::default_input_limit;
  struct Case {
    const char* name;
    std::u16string reply;
    bool plan;
  };
  // Each step adds the 6 units of "\nACT:S" only while the total stays within the limit.
  std::u16string many_lines = u"Hi.";
  while (many_lines.size() + 6 <= limit) many_lines += u"\nACT:S";
  std::u16string tags;
  while (tags.size() + 4 <= limit) tags += u"<S: ";
  // Lengths stay under the limit: the padded action line is 11 + (limit - 20) + 1 = limit - 8
  // units, and the padded want line is 19 + (limit - 30) + 1 = limit - 10.
  const Case cases[] = {
      {"blank-padded action line", u"Hi.\nACT:M:a" + std::u16string(limit - 20, u' ') + u"b", true},
      {"blank-padded want line", u"Hi.\nACT:S\nWANT:E:t2" + std::u16string(limit - 30, u' ') + u"x", true},
      {"thousands of action lines", many_lines, false},
      {"stars only", std::u16string(limit, u'*'), false},
      {"open tags", tags, false},
      {"line feeds", u"Hi" + std::u16string(limit - 2, u'\n'), false},
      {"one long word", std::u16string(limit, u'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRequest request = test::reply_request();
    // Splitting at limit / 2 makes any pattern that crosses the middle span two pieces.
    const test::ReplyRun run = test::run_reply_u16(request, {c.reply.substr(0, limit / 2), c.reply.substr(limit / 2)});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.plan.has_value(), c.plan);
  }
}

// Human words at their size limit: the command rules read them without giving up.
TEST(ReplyStream, HostileHumanWords) {
  const std::size_t limit = ReplyStream::default_input_limit;
  // Each input is human text at the limit: long runs of punctuation, blanks or commas around a few
  // words.
  const std::u16string cases[] = {
      std::u16string(limit - 1, u'!') + u"x",
      std::u16string(limit - 6, u' ') + u"please",
      u"go" + std::u16string(limit - 8, u',') + u" sleep",
      std::u16string(limit / 2, u'a') + std::u16string(limit / 2, u' '),
  };
  for (const std::u16string& words : cases) {
    ResponseRequest request;
    request.text = words;
    request.kind = 1;
    ReplyPipeline pipeline({});
    // test::failure runs the call and reports what went wrong; an empty result means admit_request
    // completed.
    EXPECT_EQ(test::failure([&] { pipeline.admit_request(request); }), "");
  }
}

}  // namespace
}  // namespace pimlet
