/*
 * Tests the office instruction text rules with table-driven cases. normalise_instruction reduces a
 * spoken clause to a short command plus an urgency flag. parse_conditional_wait splits a "wait
 * until X happens, then Y" sentence into subject, event and follow-up. The hide rules, word-map
 * replacement and first-match replacement are checked on their own. A last test feeds very long
 * repeated input and lone surrogates and expects the rules to finish with the right text.
 */
#include "game/scenes/office/instruction_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

// Converts the UTF-16 text to UTF-8 so that failure messages can print the clause under test.
std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

// Each row gives the clause heard, the expected command and the expected urgency. Address and
// politeness words drop out. "now" or "quickly" sets urgency, and a bare verb then gains "next"
// ("go now" gives "go next"). Repeats collapse ("hide hide hide" gives "hide") but different words
// stay. A bare cubicle code gains "go to" and a lone direction gains "go". A leading "no" or
// "actually" drops, gerunds become verbs, curly apostrophes straighten, and blank input gives
// empty text.
TEST(OfficeInstructionRules, Normalisation) {
  const struct {
    std::u16string clause;
    std::u16string text;
    bool urgent;
  } cases[] = {
      {u"Okay pimlet, please go to 2B.", u"go to 2b", false},
      {u"Would you mind going to the fern, please?", u"go to the fern", false},
      {u"okay pimlet, would you mind please go to the lift", u"go to the lift", false},
      {u"go now", u"go next", true},
      {u"run quickly", u"run next", true},
      {u"go to 2b now", u"go to 2b", true},
      {u"hide hide hide", u"hide", false},
      {u"wait, wait", u"wait", false},
      {u"hide wait", u"hide wait", false},
      {u"2b", u"go to 2b", false},
      {u"cubicle 3a run there now", u"run to cubicle 3a", true},
      {u"left", u"go left", false},
      {u"No, go left", u"go left", false},
      {u"actually right", u"go right", false},
      {u"no thanks", u"no thanks", false},
      {u"go back instead", u"go back", false},
      {u"the fern instead", u"the fern instead", false},
      {u"hurry, go to the lift", u"hurry go to the lift", true},
      {u"Moving  to\u3000the   printer!!", u"move to the printer", false},
      {u"Hiding under the desk", u"hide under the desk", false},
      {u"hiding now", u"hide", true},
      {u"I\u2019m going", u"i'm going", false},
      {u"  \u00a0 ", u"", false},
      {u"", u"", false},
  };
  for (const auto& c : cases) {
    const NormalisedInstruction result = normalise_instruction(c.clause);
    // Printing the actual output beside the input makes small differences, such as spacing or
    // case, easy to see.
    EXPECT_EQ(result.text, c.text) << show(c.clause) << " gave " << show(result.text);
    EXPECT_EQ(result.urgent, c.urgent) << show(c.clause);
  }
}

// Each row gives the sentence, the subject expected, the event and the follow-up after "then". A
// nullopt subject means no wait is parsed at all, and its event column is then unused. "robot 3"
// parses but "robot 4" does not. "wait here" has no condition and gives no result.
TEST(OfficeInstructionRules, ConditionalWaits) {
  const struct {
    std::u16string text;
    std::optional<std::u16string> subject;
    std::u16string event;
    std::optional<std::u16string> then;
  } cases[] = {
      {u"okay, can you wait until the paired patrol passes, then go to 2b", u"paired patrol", u"passes", u"go to 2b"},
      {u"when robot 3 leaves", u"robot 3", u"leaves", std::nullopt},
      {u"wait until they are gone", u"they", u"gone", std::nullopt},
      {u"Once the Inspector moves past and then hide", u"Inspector", u"moves past", u"hide"},
      {u"wait here", std::nullopt, u"", std::nullopt},
      {u"when robot 4 leaves", std::nullopt, u"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<ConditionalWait> wait = parse_conditional_wait(c.text);
    // This is ASSERT, not EXPECT, so a row that expects no wait never dereferences c.subject
    // below.
    ASSERT_EQ(wait.has_value(), c.subject.has_value()) << show(c.text);
    if (!wait) continue;
    EXPECT_EQ(wait->subject, *c.subject) << show(c.text);
    EXPECT_EQ(wait->event, c.event) << show(c.text);
    EXPECT_EQ(wait->then, c.then) << show(c.text);
  }
}

// The tail rule accepts a hide phrase only at the end, after "and" or "and then". The clause rule
// also accepts one as its own sentence or as the whole text. A trailing adverb ("hide quickly") or
// a hide placed before the move fails both rules.
TEST(OfficeInstructionRules, HideRulesEmbedThePhrase) {
  // Pins the length of office_hide_phrase, so any edit to the phrase fails here first.
  EXPECT_EQ(office_hide_phrase.size(), 316u);
  const struct {
    std::u16string text;
    bool tail;
    bool clause;
  } cases[] = {
      {u"go to 2b and hide", true, true},           {u"go to 2b and then get under the desk", true, true},
      {u"go to 2b. duck down", false, true},        {u"hide", false, true},
      {u"go to 2b and hide quickly", false, false}, {u"hide and go to 2b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(office_hide_tail().test(c.text), c.tail) << show(c.text);
    EXPECT_EQ(office_hide_clause().test(c.text), c.clause) << show(c.text);
  }
}

TEST(OfficeInstructionRules, ReplaceOperations) {
  // Numbers are replaced first and letters second: "row two cubicle bee" becomes "row 2 cubicle
  // bee", then "row 2 cubicle b".
  EXPECT_EQ(replace_by_word_map(replace_by_word_map(u"row two cubicle bee", office_spoken_number(), number_words()),
                                office_spoken_letter(), letter_words()),
            u"row 2 cubicle b");
  // Text with no whole-word match comes back unchanged.
  EXPECT_EQ(replace_by_word_map(u"someone", office_spoken_number(), number_words()), u"someone");
  EXPECT_EQ(straighten_apostrophes(u"it\u2019s \u2019"), u"it's '");

  // A rule that can match the empty text still walks to the end.
  const js_text::Rule empty_or_x = js_text::Rule::from_js(u"(x?)", false);
  // The empty match at offsets 0, 1 and 2 is each replaced by a space, giving " a b ".
  EXPECT_EQ(js_text::replace_all_text(u"ab", empty_or_x, u" "), u" a b ");
  // The map is keyed by the matched text: an empty match maps to "-" and "x" maps to "+".
  EXPECT_EQ(replace_by_word_map(u"ab", empty_or_x, {{u"", u"-"}, {u"x", u"+"}}), u"-a-b-");
  // After "x" at offset 1 is replaced with "+", an empty match is still taken at offset 2 before
  // "b", which gives "+-".
  EXPECT_EQ(replace_by_word_map(u"axb", empty_or_x, {{u"", u"-"}, {u"x", u"+"}}), u"-a+-b-");
  // A match whose text is not a key in the map throws std::out_of_range. Here the number rule's
  // match is looked up in the letter map.
  EXPECT_THROW(replace_by_word_map(u"one", office_spoken_number(), letter_words()), std::out_of_range);

  std::u16string text = u"go go";
  // Only the first match is replaced, so the second "go" stays.
  replace_first_in_place(text, js_text::Rule::from_js(u"go", false), u"run");
  EXPECT_EQ(text, u"run go");
  // With no match, the text is left as it was.
  replace_first_in_place(text, js_text::Rule::from_js(u"hide", false), u"x");
  EXPECT_EQ(text, u"run go");
}

TEST(OfficeInstructionRules, LongAndOddInputStaysBounded) {
  // Long runs of address words, spaces and repeats: each rule is linear or the input is short-circuited.
  std::u16string text;
  // 2000 copies of the address prefix make about 40000 code units, and all of them must be
  // stripped.
  for (int i = 0; i < 2000; ++i) text += u"okay pimlet, please ";
  text += u"go to 2b";
  EXPECT_EQ(normalise_instruction(text).text, u"go to 2b");
  std::u16string hides = u"hide";
  for (int i = 0; i < 2000; ++i) hides += u" hide";
  EXPECT_EQ(normalise_instruction(hides).text, u"hide");
  const std::u16string broken = u"go \xD800 to \xDFFF 2b";  // lone surrogates pass through untouched
  EXPECT_EQ(normalise_instruction(broken).text, broken);
}

}  // namespace
}  // namespace pimlet::game::office
