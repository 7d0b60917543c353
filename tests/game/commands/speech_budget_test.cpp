/*
 * Checks the speech-budget phrase lists and the PhraseSet built from them, which stores each
 * phrase in a normalised word form for exact lookup.
 */
#include "game/commands/speech_budget.h"

#include <string>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet::game {
namespace {

// Sizes and end entries pin the lists, so an added or lost phrase shows up here.
TEST(SpeechBudget, PhraseSets) {
  EXPECT_EQ(duration_words().size(), 12u);
  const std::vector<std::u16string> quiet_list = quiet_phrases();
  const std::vector<std::u16string> talk_list = talk_more_phrases();
  ASSERT_EQ(quiet_list.size(), 134u);
  ASSERT_EQ(talk_list.size(), 31u);
  EXPECT_EQ(quiet_list.front(), u"no more talking");
  EXPECT_EQ(quiet_list.back(), u"i want you to stay quiet");
  EXPECT_EQ(talk_list.back(), u"feel free to speak freely");

  // No two phrases normalise alike.
  const PhraseSet quiet = make_phrase_set(quiet_list);
  const PhraseSet talk = make_phrase_set(talk_list);
  EXPECT_EQ(quiet.size(), 134u);
  EXPECT_EQ(talk.size(), 31u);

  const struct {
    std::u16string phrase;
    bool is_quiet;
    bool is_talk;
  } cases[] = {
      {u"don t talk for a while", true, false},
      {u"dont talk for a while", true, false},
      {u"do not talk for awhile", true, false},
      {u"be quiet for 5 minutes", true, false},
      {u"i need you to be silent", true, false},
      {u"hush", true, false},
      {u"hush for a bit", false, false},
      {u"be silent", false, false},
      {u"keep quiet", false, false},
      {u"you may speak again", false, true},
      {u"you may speak", false, false},
      {u"talk to me", false, false},
      {u"don't talk for a while", false, false},  // the set holds normalised words only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quiet.contains(c.phrase), c.is_quiet) << js_text::to_utf8(c.phrase);
    EXPECT_EQ(talk.contains(c.phrase), c.is_talk) << js_text::to_utf8(c.phrase);
  }

  // A repeated normal form adds nothing; an empty phrase is the empty text.
  EXPECT_EQ(make_phrase_set({u"Don't!", u"don t", u"", u"  "}).size(), 2u);
}

}  // namespace
}  // namespace pimlet::game
