/*
 * Checks the two utterance text helpers. normalize_utterance is expected to lowercase, collapse
 * runs of whitespace and strip punctuation at the edges, and utterance_tokens is expected to split
 * text into words and drop words such as the, a, an and that.
 */
#include "game/actions/utterance_tokens.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Non-breaking and ideographic spaces count as whitespace. A full stop inside the text survives,
// but edge punctuation goes, and text made only of punctuation becomes empty.
TEST(UtteranceTokens, NormalForm) {
  struct Case {
    std::u16string_view text;
    std::u16string_view normal;
  } cases[] = {
      {u"  Fetch the ball!!  ", u"fetch the ball"},
      {u"Sit   down .", u"sit down"},
      {u"\u00a0Wait?!.\u3000", u"wait"},
      {u"Is it. Really", u"is it. really"},
      {u"Stop\t\nnow", u"stop now"},
      {u"?!", u""},
      {u"", u""},
      {u"ÉCLAIR", u"éclair"},
  };
  // Failures print the input converted to UTF-8, since gtest cannot print u16 strings directly.
  for (const Case& c : cases) EXPECT_EQ(normalize_utterance(c.text), c.normal) << js_text::to_utf8(c.text);
}

// Apostrophes, hyphens and parentheses split words, and so does ë, which turns Zoë's into zo and
// s. By contrast, É is lowercased by normalization.
TEST(UtteranceTokens, WordsWithoutArticles) {
  using Words = std::vector<std::u16string>;
  struct Case {
    std::u16string_view text;
    Words tokens;
  } cases[] = {
      {u"Fetch the ball", {u"fetch", u"ball"}},
      {u"the other one, that thing", {u"other", u"one", u"thing"}},
      {u"an apple a day", {u"apple", u"day"}},
      {u"don't touch Zoë's hat-stand", {u"don", u"t", u"touch", u"zo", u"s", u"hat", u"stand"}},
      {u"The Moon Plate (north)", {u"moon", u"plate", u"north"}},
      {u"...!?", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(utterance_tokens(c.text), c.tokens) << js_text::to_utf8(c.text);
}

}  // namespace
}  // namespace pimlet::game
