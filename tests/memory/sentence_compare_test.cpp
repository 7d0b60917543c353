/*
 * Tests the sentence helpers: splitting text into sentences, counting sentences added and removed
 * with repeats, stripping contraction words, finding capitalised words that are not already known,
 * and escaping text for use in a regular expression. show joins a sentence list into bracketed
 * UTF-8, so a failing compare prints each sentence with its exact bounds.
 */
#include "memory/sentence_compare.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet {
namespace {

using Sentences = std::vector<std::u16string>;

std::string show(const Sentences& sentences) {
  std::string out;
  for (const auto& s : sentences) out += "[" + js_text::to_utf8(s) + "]";
  return out;
}

TEST(SplitBlockSentences, BreaksOnlyAtWhiteSpaceAfterAnEnd) {
  struct Case {
    std::u16string text;
    Sentences sentences;
  };
  // Only a full stop, exclamation or question mark followed by white space ends a sentence. "a.b"
  // stays whole, a semicolon is no end, and "Mr." splits like any other end. No-break space and
  // line separator count as white space. Blank input gives no sentences, and results are trimmed.
  const Case cases[] = {
      {u"Wait...   Now! Go", {u"Wait...", u"Now!", u"Go"}},
      {u"  no end at all  ", {u"no end at all"}},
      {u" \t\u3000 ", {}},
      {u"", {}},
      {u"a.b is one. Mr. Smith?\nYes", {u"a.b is one.", u"Mr.", u"Smith?", u"Yes"}},
      {u"One; still one. Two.\u00a0\u2028Three", {u"One; still one.", u"Two.", u"Three"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(split_block_sentences(c.text)), show(c.sentences)) << js_text::to_utf8(c.text);
  }
}

TEST(SentenceChanges, CountsAddedAndRemovedWithRepeats) {
  // Sentences of the second text not matched in the first are returned one per occurrence, so the
  // repeated "C." appears twice. A reorder alone adds nothing.
  EXPECT_EQ(show(new_sentences(u"A. B.", u"B. C. C.")), show({u"C.", u"C."}));
  EXPECT_EQ(show(new_sentences(u"A. B.", u"B. A.")), "");

  struct Case {
    std::u16string first, second;
    std::size_t added, removed;
  };
  // Sentences are counted with their repeats: both copies of "A." count as removed in the third
  // case, and an empty first text makes every sentence new.
  const Case cases[] = {
      {u"A. B.", u"B. C.", 1, 1},
      {u"A. B.", u"A. B.", 0, 0},
      {u"A. A. B.", u"B.", 0, 2},
      {u"", u"X. Y.", 2, 0},
      {u"a.", u"A.", 1, 1},  // exact units: case matters
  };
  for (const Case& c : cases) {
    const SentenceChanges changes = sentence_changes(c.first, c.second);
    EXPECT_EQ(changes.added, c.added) << js_text::to_utf8(c.first) << " | " << js_text::to_utf8(c.second);
    EXPECT_EQ(changes.removed, c.removed) << js_text::to_utf8(c.first) << " | " << js_text::to_utf8(c.second);
  }
}

TEST(StripContractions, RemovesWholeWordsAndKeepsTheRest) {
  // Each contraction or possessive word is removed whatever its case, while the spaces around it
  // stay. Words that only start with an apostrophe are kept.
  EXPECT_EQ(strip_contractions(u"I don't know. It's late, we'll go."), u"I  know.  late,  go.");
  EXPECT_EQ(strip_contractions(u"DON'T the dog's bowl"), u" the  bowl");
  EXPECT_EQ(strip_contractions(u"'tis 'quoted'"), u"'tis 'quoted'");
  EXPECT_EQ(strip_contractions(u""), u"");
}

TEST(UnknownCapitalisedWords, EvidenceNamesOnceAsWritten) {
  const auto item = [](std::u16string text) {
    EvidenceItem e;
    e.text = std::move(text);
    return e;
  };
  struct Case {
    std::vector<EvidenceItem> evidence;
    std::vector<std::u16string> known;
    Sentences words;
  };
  // Known names are matched after trimming and without regard to case, so "  rex " hides both Rex.
  // The first word is skipped, and a repeated name is reported once, as written. The last case
  // shows that words in full capitals and words with a second capital inside are not reported.
  const Case cases[] = {
      {{item(u"Yesterday Rex ran to the Lake and Rex came back.")}, {u"  rex "}, {u"Lake"}},
      // Never the first word, nor a word right after an end and one blank; after two blanks it counts.
      {{item(u"  Bob met Ann. Carl left.  Dora stayed! Ed came")}, {}, {u"Ann", u"Dora"}},
      // Stop words, lore names and short words are skipped; each item is searched on its own.
      {{item(u"so The Skyrim Oblivion Tamriel Daedra Ed This When"), item(u"x Mira and Mira")}, {}, {u"Mira"}},
      {{item(u"x Pimlet and Greta")}, {u"Pimlet"}, {u"Greta"}},
      {{item(u"x GRETA McKay")}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(unknown_capitalised_words(c.evidence, c.known)), show(c.words)) << show(c.words);
  }
}

TEST(EscapeRegex, EveryPatternCharacterIsLiteral) {
  // Every regular expression metacharacter, including the backslash, gets a backslash. Letters,
  // spaces and hyphens pass through unchanged.
  EXPECT_EQ(escape_regex(u"a.b(c)"), u"a\\.b\\(c\\)");
  EXPECT_EQ(escape_regex(u".*+?^${}()|[]\\"), u"\\.\\*\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\\\");
  EXPECT_EQ(escape_regex(u"plain words - ok"), u"plain words - ok");
}

}  // namespace
}  // namespace pimlet
