/*
 * Tests the UTF-16 text helpers behind memory records, from measuring and cleaning text, through
 * splitting it into sentences and keywords, to the record's keyword caches and key checks. Most
 * cases pin edge behaviour on lone surrogates, empty input, the 280-unit cut and the differing
 * word filters.
 */
#include "memory/memory_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory_record.h"
#include "text/js_rule.h"

namespace pimlet {
namespace {

using Words = std::vector<std::u16string>;

TEST(MemoryText, Utf8Length) {
  // a, é, € and the emoji take 1, 2, 3 and 4 bytes, 10 in all.
  EXPECT_EQ(utf8_length(u"a\u00e9\u20ac\U0001F600"), 10u);
  // A lone surrogate counts as three bytes. A low half before a high half is not a pair, so the
  // two lone halves give 6.
  EXPECT_EQ(utf8_length(std::u16string(1, char16_t(0xD800))), 3u);
  EXPECT_EQ(utf8_length(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), 6u);
  EXPECT_EQ(utf8_length(u""), 0u);
}

// Collapsing trims the text, turns any run of whitespace (including no-break and ideographic
// spaces) into one space, then cuts at 280 units. Normalizing also lowercases and drops
// punctuation without collapsing again, so "a - b" keeps two spaces.
TEST(MemoryText, CollapseAndNormalize) {
  const std::u16string letters279(279, u'x');
  struct Case {
    std::u16string input;
    std::u16string collapsed;
    std::u16string normal;
  } cases[] = {
      {u"   ", u"", u""},
      {u"\u00a0 a \t\n b\u3000", u"a b", u"a b"},
      {u"Hello, World!", u"Hello, World!", u"hello world"},
      {u"\u00dcn\u00efcode\u2014text", u"\u00dcn\u00efcode\u2014text", u"\u00fcn\u00efcodetext"},
      {u"a - b", u"a - b", u"a  b"},
      {std::u16string(300, u'Q'), std::u16string(280, u'Q'), std::u16string(280, u'q')},
      // The cut splits the pair: the lone half is not a letter and goes without a rule failure.
      {letters279 + u"\U0001F600", letters279 + u"\xD83D", letters279},
      {letters279 + u" z", letters279 + u" ", letters279 + u" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input.begin(), c.input.begin() + std::min<std::size_t>(c.input.size(), 20)));
    EXPECT_EQ(collapse_whitespace(c.input), c.collapsed);
    EXPECT_EQ(normalize_memory_text(c.input), c.normal);
  }
}

TEST(MemoryText, ReplaceAllMatchesIsLiteralAndStepsOverEmptyMatches) {
  const js_text::Rule digits(u"\\d+", false, false);
  const js_text::Rule empty(u"x*", false, false);
  // $& is inserted as written, not as the matched text.
  EXPECT_EQ(replace_all_matches(u"a1b22c", digits, u"$&"), u"a$&b$&c");
  EXPECT_EQ(replace_all_matches(u"abc", empty, u"-"), u"-a-b-c-");
  // For "axxb", the empty match before a, the run "xx", the empty match before b and the one at
  // the end each give a dash.
  EXPECT_EQ(replace_all_matches(u"axxb", empty, u"-"), u"-a--b-");
  EXPECT_EQ(replace_all_matches(u"", empty, u"-"), u"-");
}

// A break needs ".", "!" or "?" followed by whitespace, so "Mr.Smith" stays whole. Trailing
// whitespace leaves an empty last piece, and empty input gives one empty piece.
TEST(MemoryText, SplitSentences) {
  struct Case {
    std::u16string text;
    Words pieces;
  } cases[] = {
      {u"Hi. Bye!", {u"Hi.", u"Bye!"}},
      {u"Mr.Smith came", {u"Mr.Smith came"}},
      {u"Wait... what?", {u"Wait...", u"what?"}},
      {u"Yes!\n\t No? ok", {u"Yes!", u"No?", u"ok"}},
      {u"End. ", {u"End.", u""}},
      {u"", {u""}},
      {u".", {u"."}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_sentences(c.text), c.pieces);
}

// Both keyword sets are sorted, lowercased and free of repeats, but they drop different words.
// Memory keywords keep "this" and "with" and drop "about", "remember" and "you", while selection
// keywords do the reverse. Selection keywords also drop letter-digit words such as i5.
TEST(MemoryText, Keywords) {
  struct Case {
    std::u16string text;
    Words memory;
    Words selection;
  } cases[] = {
      {u"I was at the i5 lab in 2020", {u"2020", u"i5", u"lab"}, {u"2020", u"lab"}},
      {u"You remember about this with me", {u"this", u"with"}, {u"about", u"remember", u"you"}},
      {u"Dog dog DOG, cat!", {u"cat", u"dog"}, {u"cat", u"dog"}},
      {u"ix i9 a1 I0", {u"i0", u"i9"}, {}},
      {u"Caf\u00e9  cr\u00e8me", {u"caf\u00e9", u"cr\u00e8me"}, {u"caf\u00e9", u"cr\u00e8me"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_keywords(c.text), c.memory);
    EXPECT_EQ(selection_keywords(c.text), c.selection);
  }
  // Counts the entries found in both lists: cat and dog give 2.
  EXPECT_EQ(count_shared_keywords({u"a1", u"cat", u"dog"}, {u"cat", u"dog", u"zebra"}), 2u);
  EXPECT_EQ(count_shared_keywords({}, {u"cat"}), 0u);
}

TEST(MemoryText, RecordCachesFollowTheText) {
  MemoryRecord record;
  record.key = u"human:home";
  record.text = u"I live in Leeds";
  // keywords() also takes the key, with its colon removed, as one more word.
  EXPECT_EQ(record.keywords(), (Words{u"humanhome", u"leeds", u"live"}));
  EXPECT_EQ(record.text_keywords(), (Words{u"leeds", u"live"}));
  EXPECT_EQ(record.selection_keywords(), (Words{u"leeds", u"live"}));
  MemoryRecord copy = record;
  record.text = u"I live in York";
  EXPECT_EQ(record.text_keywords(), (Words{u"leeds", u"live"}));  // kept until cleared
  // The caches keep their old results after the text changes until cleared, and a copy keeps the
  // cache it was made with.
  record.clear_keyword_caches();
  EXPECT_EQ(record.text_keywords(), (Words{u"live", u"york"}));
  EXPECT_EQ(copy.text_keywords(), (Words{u"leeds", u"live"}));
}

TEST(MemoryText, RecordKeys) {
  struct Case {
    std::u16string key;
    bool core;
    bool game;
  } cases[] = {
      {u"human:name", true, false},      {u"human:daughter", true, false},        {u"human:work", false, false},
      {u"human:name:x", false, false},   {u"Human:name", false, false},           {u"human:name\n", false, false},
      {u"world:game:trip", false, true}, {u"world:game:transition", false, true}, {u"world:game:Trip", false, false},
  };
  for (const Case& c : cases) {
    MemoryRecord record;
    record.key = c.key;
    // Core facts match whole keys exactly: a change of case, a trailing newline or an added part
    // all fail.
    EXPECT_EQ(is_core_human_fact(c.key), c.core);
    EXPECT_EQ(record.is_game_record(), c.game);
  }
  MemoryRecord record;
  record.key = u"k";
  record.sourceId = u"a\"b";
  record.text = u"\u00e9\n";
  // The identity is a JSON array of key, source id and text, with the quote and newline escaped
  // and é left as is.
  EXPECT_EQ(memory_identity(record), u"[\"k\",\"a\\\"b\",\"\u00e9\\n\"]");
}

}  // namespace
}  // namespace pimlet
