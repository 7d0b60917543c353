#include "game/commands/command_signals.h"

#include <string>

#include <gtest/gtest.h>

#include "game/commands/command_lexicon.h"
#include "memory/lexicon/utterance_lexicon.h"
#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

TEST(CommandSignals, VerbWordsAndNegation) {
  EXPECT_EQ(command_verb_words().size(), 45u);
  const struct {
    std::u16string text;
    bool verb_word;
    bool unnegated;
  } cases[] = {
      {u"bite", true, true},
      {u"please bite", true, true},
      {u"biting", false, false},
      // Found through the back-off rule, though neither word is in the set.
      {u"fall back", true, false},
      {u"do not attack", true, false},
      {u"please never fetch", true, false},
      {u"never ever fetch", true, true},
      {u"do not attack but fetch", true, true},
      // The window is three words: "not ever really" does not end in a negator.
      {u"i would not ever really attack", true, true},
      {u"i don t sit", true, false},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    const js_text::Words w = js_text::words(c.text);
    EXPECT_EQ(has_command_verb_word(c.text), c.verb_word) << js_text::to_utf8(c.text);
    EXPECT_EQ(has_unnegated_command_verb(w.words, 0), c.unnegated) << js_text::to_utf8(c.text);
  }

  const js_text::Words w = js_text::words(u"do not attack but fetch");
  EXPECT_FALSE(is_negated_at(w.words, 0));
  EXPECT_TRUE(is_negated_at(w.words, 2));
  EXPECT_FALSE(is_negated_at(w.words, 4));
  // A start past the only unnegated verb finds nothing; one past the end is no error.
  EXPECT_FALSE(has_unnegated_command_verb(w.words, 5));
  EXPECT_FALSE(has_unnegated_command_verb(w.words, 50));
  EXPECT_FALSE(is_negated_at(w.words, 50));
}

TEST(CommandSignals, CommandSignalAndItsParts) {
  const struct {
    std::u16string text;
    bool signal;
    bool take_down;
    bool request_form;
  } cases[] = {
      {u"dog fetch", true, false, false},
      {u"take the big red ball out", true, true, false},
      {u"take down the wolf", true, true, false},
      {u"take him out", true, true, false},
      // Through the imperative rule (take at the start), not through the take-down rules.
      {u"take five", true, false, false},
      {u"loot", true, false, false},
      {u"good dog", false, false, false},
      {u"could you sit", true, false, true},
      {u"i d really like you to fetch", true, false, true},
      {u"fall back now", true, false, false},
      {u"thanks a lot", false, false, false},
      {u"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_command_signal(c.text), c.signal) << js_text::to_utf8(c.text);
    EXPECT_EQ(is_take_down_request(c.text), c.take_down) << js_text::to_utf8(c.text);
    EXPECT_EQ(has_request_form(c.text), c.request_form) << js_text::to_utf8(c.text);
  }
}

TEST(CommandSignals, ImperativeClauseReadsTheSpokenText) {
  const struct {
    std::u16string spoken;
    bool order;
  } cases[] = {
      {u"thanks, now fetch it", false},  // "now" is no punctuation-led verb
      {u"thanks. Fetch it", true},       // caseless
      {u"why? FETCH it", true},         {u"thanks! please drop it", true}, {u"i love it. fetch is fun", false},
      {u"thanks fetch it", false},  // no punctuation mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imperative_clause_rule().test(c.spoken), c.order) << js_text::to_utf8(c.spoken);
  }
}

// The take rules are the memory lexicon's; they must stay what the object phrase pattern composes.
TEST(CommandSignals, TakeRulesAgreeWithTheObjectPhrase) {
  const std::u16string refs = u"it|that|this|them|em|him|her|that one|this one|";
  const std::u16string take_out = uR"(\btake (?:)" + refs + object_phrase_pattern() + uR"() (?:down|out)\b)";
  const std::u16string take_down = uR"(\btake down (?:)" + refs + object_phrase_pattern() + uR"()\b)";
  const std::vector<std::u16string_view> sources = pimlet::lexicon_rule_sources();
  EXPECT_NE(std::find(sources.begin(), sources.end(), take_out), sources.end());
  EXPECT_NE(std::find(sources.begin(), sources.end(), take_down), sources.end());
}

}  // namespace
}  // namespace pimlet::game
