/*
 * Tests the prompt-state helpers: parsing state text into StateLines, finding the exact sleep
 * line, building an appendable update section, and prompt_state_update's choice between appending,
 * rebuilding and remembering. Test data is written as UTF-8, and section() converts it to UTF-16
 * and back around state_update_lines. In the expected sections, an empty string means nothing
 * needs appending and nullopt means the change is refused.
 */
#include "life/prompt_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/js_string.h"

namespace pimlet {
namespace {

// Heading that opens every appended section. The cached-prefix cases expect header.substr(1),
// which is this heading without its leading line feed.
const std::string header = "\nUPDATES SINCE THE STATE ABOVE (each replaces what it describes; newest last)\n";

// Wraps state_update_lines for UTF-8 test data: a nullopt refusal passes through, and any other
// result is converted back to UTF-8.
std::optional<std::string> section(std::string_view base, std::string_view next) {
  const auto result = state_update_lines(js_text::utf8_to_utf16(base), js_text::utf8_to_utf16(next));
  if (!result) return std::nullopt;
  return js_text::utf16_to_utf8(*result);
}

TEST(PromptStateLines, HeadersAndKinds) {
  using Kind = StateLine::Kind;
  struct Case {
    const char* text;
    std::size_t lines;  // StateLines produced (headers yield none)
    const char* section;
    Kind kind;
    const char* key;
  };
  // Only the last StateLine is checked, so a count of 2 shows that the first line was not taken as
  // a header. A key before "=" may hold a space, but upper case, '-' or an empty key leaves the
  // line fixed. Lines under RECENT or ACTION RESULTS, and the "- " line under PLACE, come out
  // listed.
  const Case cases[] = {
      {"TIME (local)\nnow=9am", 1, "TIME (local)", Kind::keyed, "now"},
      {"AI\nx", 2, "", Kind::fixed, ""},     // two units: not a header
      {"A (b)\nx", 2, "", Kind::fixed, ""},  // one unit before the parenthesis
      {"X=1", 1, "", Kind::fixed, ""},       // has "=", and upper case before it
      {"MOOD 2\nmood=calm", 1, "MOOD 2", Kind::keyed, "mood"},
      {"123\nx", 2, "", Kind::fixed, ""},  // a header needs a letter
      {"RECENT\nhuman said hi", 1, "RECENT", Kind::listed, ""},
      {"ACTION RESULTS (last)\nsat=ok", 1, "ACTION RESULTS (last)", Kind::listed, ""},
      {"PLACE\n- the rug", 1, "PLACE", Kind::listed, ""},
      {"last seen=today", 1, "", Kind::keyed, "last seen"},
      {"=x", 1, "", Kind::fixed, ""},
      {"Mood=calm", 1, "", Kind::fixed, ""},
      {"a-b=1", 1, "", Kind::fixed, ""},
      {"\n   \nmood=calm\n", 1, "", Kind::keyed, "mood"},  // blank lines are skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lines = parse_state_lines(js_text::utf8_to_utf16(c.text));
    // Every case expects at least one line, so this ASSERT stops the case before lines.back() is
    // read on an empty result.
    ASSERT_EQ(lines.size(), c.lines);
    const StateLine& last = lines.back();
    EXPECT_EQ(js_text::utf16_to_utf8(last.section), c.section);
    EXPECT_EQ(last.kind, c.kind);
    EXPECT_EQ(js_text::utf16_to_utf8(last.key), c.key);
  }
  // The line field keeps the raw text, with its leading and trailing spaces.
  EXPECT_EQ(js_text::utf16_to_utf8(parse_state_lines(u"  mood = x ").front().line), "  mood = x ");
}

// Only a line equal to "mood=asleep" counts, wherever it sits. A trailing space or a longer value
// does not count, and empty text is awake.
TEST(PromptStateLines, AsleepNeedsTheExactLine) {
  EXPECT_TRUE(state_is_asleep(u"a=1\nmood=asleep\nb=2"));
  EXPECT_TRUE(state_is_asleep(u"mood=asleep"));
  EXPECT_FALSE(state_is_asleep(u"mood=asleep "));
  EXPECT_FALSE(state_is_asleep(u"mood=asleepy\nx"));
  EXPECT_FALSE(state_is_asleep(u""));
}

TEST(PromptStateSection, AppendOrRefuse) {
  struct Case {
    const char* base;
    const char* next;
    std::optional<std::string> expected;
  };
  // Changed keyed lines are written as they are, new listed lines get their section name and ": ",
  // and a new unsectioned fixed line gets "NOTE: ". An extra line feed comes before the header
  // when the base is non-empty and does not end in one (cases 1, 7 and 10, against case 2). A key
  // matches across sections. Losing a key, or removing or changing a fixed line, refuses the
  // change.
  const Case cases[] = {
      {"mood=calm\nRECENT\n- human: hi", "mood=happy\nRECENT\n- human: hi\n- you: hello",
       "\n" + header + "mood=happy\nRECENT: - you: hello\n"},
      {"mood=calm\n", "mood=calm\nthe rug is warm\n", header + "NOTE: the rug is warm\n"},
      {"mood=calm\n- a toy", "mood=calm\n", std::string()},       // a listed line may vanish
      {"mood=calm\nthe rug is warm", "mood=calm", std::nullopt},  // a fixed line may not
      {"mood=calm\nthe rug is warm", "mood=calm\nthe rug is cold", std::nullopt},
      {"mood=calm\nenergy=3", "mood=calm", std::nullopt},                        // a keyed line's key vanished
      {"A SECTION\nenergy=3", "OTHER\nenergy=4", "\n" + header + "energy=4\n"},  // keys match in any section
      {"mood=calm", "mood=calm", std::string()},
      {"", "mood=calm", header + "mood=calm\n"},
      {"PLACE\nrug", "PLACE\nrug\nbed", "\n" + header + "PLACE: bed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.next);
    EXPECT_EQ(section(c.base, c.next), c.expected);
  }
}

// Keyed lines k0..k(n-1) all changed; each update line is "kNN=" + a value of the given width.
std::pair<std::string, std::string> changed_keys(int count, std::size_t width) {
  std::string base, next;
  for (int i = 0; i < count; ++i) {
    // The zero padding makes every "kNN=" prefix exactly 4 units, so the unit counts stay exact.
    // Replacing "old" with the v run marks every key as changed.
    const std::string key = "k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "=";
    base += key + "old\n";
    next += key + std::string(width, 'v') + "\n";
  }
  return {base, next};
}

TEST(PromptStateSection, LineAndUnitLimits) {
  struct Case {
    int lines;
    std::size_t width;
    bool appended;
  };
  // Each update line is 4 + width units plus its line feed.
  const Case cases[] = {
      {24, 1, true},   {25, 1, false}, {24, 57, true},  // 24 × 62 = 1488 units
      {24, 58, false},                                  // 24 × 63 = 1512 units
      {20, 70, true},                                   // 20 × 75 = 1500 units exactly
      {20, 71, false},                                  // 1520 units
  };
  // 25 lines of width 1 is only 150 units, so their refusal shows a separate cap of 24 update
  // lines. The width cases place the unit cap at 1500 or above and below 1512.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines of width " + std::to_string(c.width));
    const auto [base, next] = changed_keys(c.lines, c.width);
    EXPECT_EQ(section(base, next).has_value(), c.appended);
    // With a cached base and room, prompt_state_update agrees with state_update_lines: an
    // appendable change leaves text empty, and a refused one asks for a rebuild with the stated
    // reason.
    const StateUpdate update = prompt_state_update(base, "", next, true);
    EXPECT_EQ(update.rebuild, !c.appended);
    EXPECT_EQ(update.text.empty(), c.appended);
    EXPECT_EQ(update.reason, c.appended ? "" : "a change that cannot be appended");
  }
}

TEST(PromptStateUpdate, CachedPrefix) {
  struct Case {
    const char* name;
    const char* previous;
    const char* next;
    bool room;
    const char* text;
    std::string update;
    bool rebuild;
    const char* reason;
  };
  // With a cached prefix, remember always matches rebuild. The update drops the section's leading
  // line feeds whether or not previous ends in one. Lack of room forces a rebuild even when
  // nothing changed, and room is checked before sleep, so its reason wins.
  const Case cases[] = {
      {"appended", "mood=calm\nenergy=2", "mood=happy\nenergy=2", true, "", header.substr(1) + "mood=happy\n", false,
       ""},
      {"leading line feeds go", "mood=calm\n", "mood=happy\n", true, "", header.substr(1) + "mood=happy\n", false, ""},
      {"nothing changed", "mood=calm", "mood=calm", true, "", "", false, ""},
      {"out of room whatever changed", "mood=calm", "mood=calm", false, "mood=calm", "", true, "out of room"},
      {"fell asleep", "mood=calm\nenergy=2", "mood=asleep\nenergy=2", true, "mood=asleep\nenergy=2", "", true,
       "sleep changed"},
      {"woke up", "mood=asleep", "mood=groggy", true, "mood=groggy", "", true, "sleep changed"},
      {"fixed line removed", "mood=calm\nthe rug", "mood=calm", true, "mood=calm", "", true,
       "a change that cannot be appended"},
      {"room decides before sleep", "mood=calm", "mood=asleep", false, "mood=asleep", "", true, "out of room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateUpdate result = prompt_state_update(c.previous, "", c.next, c.room);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.update, c.update);
    EXPECT_EQ(result.rebuild, c.rebuild);
    EXPECT_EQ(result.remember, c.rebuild);
    EXPECT_EQ(result.reason, c.reason);
  }
}

TEST(PromptStateUpdate, NoCachedPrefix) {
  struct Case {
    const char* name;
    const char* remembered;
    const char* next;
    const char* text;
    std::string update;
    bool remember;
  };
  // Without a cached prefix there is never a rebuild or a reason. Next is sent and remembered when
  // nothing is remembered, when sleep changes either way, or when the change cannot be appended.
  // Otherwise the remembered text stays, and the update keeps its leading line feeds.
  const Case cases[] = {
      {"nothing remembered", "", "mood=calm", "mood=calm", "", true},
      {"appended to the remembered state", "mood=calm", "mood=happy", "mood=calm", "\n" + header + "mood=happy\n",
       false},
      {"remembered and new equal", "mood=calm", "mood=calm", "mood=calm", "", false},
      {"remembered awake, new asleep", "mood=calm", "mood=asleep", "mood=asleep", "", true},
      {"remembered asleep, new awake", "mood=asleep\nenergy=1", "mood=groggy\nenergy=1", "mood=groggy\nenergy=1", "",
       true},
      {"both asleep", "mood=asleep\nenergy=1", "mood=asleep\nenergy=2", "mood=asleep\nenergy=1",
       "\n" + header + "energy=2\n", false},
      {"cannot be appended", "mood=calm\nthe rug", "mood=calm", "mood=calm", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateUpdate result = prompt_state_update("", c.remembered, c.next, true);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.update, c.update);
    EXPECT_EQ(result.remember, c.remember);
    EXPECT_FALSE(result.rebuild);
    EXPECT_EQ(result.reason, "");
  }
}

TEST(PromptStateUpdate, Utf8RoundTrip) {
  // The value holds multi-byte UTF-8 sequences, which must survive the UTF-16 round trip byte for
  // byte.
  const StateUpdate result =
      prompt_state_update("mood=calm", "", "mood=calm\nthought=caf\xC3\xA9 \xF0\x9F\x90\xB6", true);
  EXPECT_EQ(result.update, header.substr(1) + "thought=caf\xC3\xA9 \xF0\x9F\x90\xB6\n");
}

}  // namespace
}  // namespace pimlet
