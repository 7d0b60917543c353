/*
 * Tests the feedback lexicon: the praise and scold phrase lists, the pattern shapes built from
 * them, the compiled rules, the quote-opening rule and the three cue entries that tie a verdict to
 * emotion deltas. Rules are tried at offset 0 of the normalized utterance. Cue selection is
 * checked through applying_entries, which restates it on the normal form: an entry of the
 * verdict's kind applies when a padded phrase occurs in the space-padded text, when one of its
 * words equals a token, or when it has neither.
 */
#include "memory/lexicon/feedback_lexicon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/lexicon/utterance_matchers.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

// The rules are written for the normal form, so "Oh, good boy, Pimlet!" is normalized before the
// match at offset 0.
bool on_normal_form(const js_text::Rule& rule, std::u16string_view sentence) {
  return rule.match(normalize_utterance(sentence).text, 0).matched;
}

// The cue entries that apply to a sentence of a given verdict, by their place in the table.
std::vector<std::size_t> applying_entries(std::int32_t verdict, std::u16string_view sentence) {
  const NormalizedUtterance normal = normalize_utterance(sentence);
  // Padding both ends lets a padded phrase such as " no pimlet " match at the start or end of the
  // text while still requiring whole words, so "no pimlets" has no match.
  const std::u16string padded = u" " + normal.text + u" ";
  std::vector<std::size_t> applied;
  const auto& table = feedback_cue_rules();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& entry = table[i];
    if (entry.kind != verdict) continue;
    // An entry with no phrases and no words applies to every sentence of its kind.
    bool applies = entry.phrases.empty() && entry.words.empty();
    for (const auto& phrase : entry.padded_phrases) applies = applies || js_text::includes(padded, phrase);
    // A word must equal a whole token; a token that merely contains the word does not count.
    for (const auto& word : entry.words) {
      for (const auto token : normal.words) applies = applies || token == word;
    }
    if (applies) applied.push_back(i);
  }
  return applied;
}

// The counts pin every table, so an entry that is added or dropped fails here.
TEST(FeedbackLexicon, ListsHoldEveryEntry) {
  EXPECT_EQ(praise_phrases().size(), 20u);
  EXPECT_EQ(scold_phrases().size(), 24u);
  EXPECT_EQ(soft_praise_phrases().size(), 13u);
  EXPECT_EQ(soft_scold_phrases().size(), 8u);
  EXPECT_EQ(dont_do_that_phrases().size(), 4u);
  EXPECT_EQ(feedback_cue_rules().size(), 3u);
  EXPECT_EQ(feedback_cue_rules()[2].words.size(), 37u);
  EXPECT_EQ(feedback_rule_sources().size(), 12u);
  // The adjective entries are assembled from the intensifier and the adjectives.
  EXPECT_EQ(praise_phrases()[7],
            u"you ?re " + std::u16string(praise_intensifier()) + u"(?:" + std::u16string(praise_adjectives()) + u")");
}

TEST(FeedbackLexicon, ShapesInsertPhrasesAndFillersUnchanged) {
  // Both shapes insert the phrase and filler alternations unchanged. The whole shape allows
  // fillers on both sides and anchors both ends; the leading shape allows fillers only before and
  // ends at a word boundary.
  EXPECT_EQ(whole_feedback_pattern(u"a|b", u"x|y"), u"^(?:(?:x|y) )*(?:a|b)(?: (?:x|y))*$");
  EXPECT_EQ(leading_feedback_pattern(u"a|b", u"x|y"), u"^(?:(?:x|y) )*(?:a|b)\\b");
  // The command shape allows up to 12 word or space characters, matched lazily, between the phrase
  // and one of the command verbs.
  const std::u16string command = leading_feedback_command_pattern(u"a", u"x");
  EXPECT_TRUE(command.starts_with(u"^(?:(?:x) )*(?:a)\\b[\\s\\w]{0,12}?\\b(?:kill|attack|"));
  EXPECT_TRUE(command.ends_with(u"|carry|sniff|search)\\b"));
}

// The near misses include "good boyish" and "hotdogs", stopped by word boundaries, and "good boy
// now fetch", which only the soft rules take.
TEST(FeedbackLexicon, RulesOnNormalForms) {
  const struct {
    const char* rule_name;
    const js_text::Rule& rule;
    std::u16string_view sentence;
    bool matches;
  } cases[] = {
      {"praise", praise_rule(), u"good boy", true},
      {"praise", praise_rule(), u"Oh, good boy, Pimlet!", true},
      {"praise", praise_rule(), u"wow you're so brave", true},
      {"praise", praise_rule(), u"you were the best", true},
      {"praise", praise_rule(), u"aww well done", true},
      {"praise", praise_rule(), u"good boy now fetch", false},
      {"praise", praise_rule(), u"that was good", false},
      {"praise", praise_rule(), u"good boyish", false},
      {"scold", scold_rule(), u"no bad dog", true},
      {"scold", scold_rule(), u"ugh you're a bad boy", true},
      {"scold", scold_rule(), u"behave", true},
      {"scold", scold_rule(), u"behave and sit", false},
      {"scold", scold_rule(), u"good boy", false},
      {"soft praise", soft_praise_rule(), u"good boy now fetch", true},
      {"soft praise command", soft_praise_command_rule(), u"good boy now fetch", true},
      {"soft praise", soft_praise_rule(), u"good boy you are amazing", true},
      {"soft praise command", soft_praise_command_rule(), u"good boy you are amazing", false},
      {"soft praise command", soft_praise_command_rule(), u"good boy you are so clever fetch", false},
      {"soft praise command", soft_praise_command_rule(), u"good boy now please go and fetch", true},
      {"soft scold", soft_scold_rule(), u"bad dog sit", true},
      {"soft scold command", soft_scold_command_rule(), u"bad dog sit", true},
      {"soft scold", soft_scold_rule(), u"badly done", false},
      {"hostile", hostile_rule(), u"I really hate you, dog", true},
      {"hostile", hostile_rule(), u"i hate you", true},
      {"hostile", hostile_rule(), u"i hate your hat", false},
      {"dog word", dog_word_rule(), u"you hound", true},
      {"dog word", dog_word_rule(), u"hotdogs", false},
      {"no biting", no_biting_rule(), u"no biting", true},
      {"no biting", no_biting_rule(), u"Hey, no biting Pimlet, please", true},
      {"no biting", no_biting_rule(), u"no no barking", true},
      {"no biting", no_biting_rule(), u"no biting the cat", false},
      {"stop stealing request", stop_stealing_request_rule(), u"could you stop stealing my socks", true},
      {"stop stealing", stop_stealing_rule(), u"don't steal", true},
      {"stop stealing", stop_stealing_rule(), u"stop stealthily", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_normal_form(c.rule, c.sentence), c.matches) << c.rule_name << ": " << show(c.sentence);
  }
}

// This rule sees raw text, not the normal form. Straight and curly quotes at the start match;
// guillemets, a later quote or empty text do not.
TEST(FeedbackLexicon, QuoteRuleSeesOnlyTheOpening) {
  const struct {
    std::u16string_view text;
    bool matches;
  } cases[] = {
      {u"\"Bad dog\"", true},
      {u"'bad dog'", true},
      {u"\u201Cbad dog\u201D", true},
      {u"\u2018bad\u2019", true},
      {u"bad \"dog\"", false},
      {u"\u00ABbad dog\u00BB", false},
      {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_open_rule().match(c.text, 0).matched, c.matches) << show(c.text);
}

TEST(FeedbackLexicon, PaddedPhrasesAreWholeWordNormalForms) {
  // Padding also normalizes, so "Don't!" becomes " don t ".
  EXPECT_EQ(pad_phrases({u"don t do that", u"no pimlet", u"Don't!"}),
            (std::vector<std::u16string>{u" don t do that ", u" no pimlet ", u" don t "}));
  EXPECT_TRUE(pad_phrases({}).empty());
  // The stored padded phrases of entry 1 must be exactly what pad_phrases gives for its phrases.
  EXPECT_EQ(feedback_cue_rules()[1].padded_phrases, pad_phrases(feedback_cue_rules()[1].phrases));
}

// Entry 0 takes both praise sentences, even "bad dog shut up". "behave" matches neither scold
// entry, and one sentence can take entries 1 and 2 together.
TEST(FeedbackLexicon, CueEntriesApplyByPhraseOrWord) {
  const struct {
    std::int32_t verdict;
    std::u16string_view sentence;
    std::vector<std::size_t> entries;
  } cases[] = {
      {1, u"good boy", {0}},        {1, u"bad dog shut up", {0}},
      {2, u"No, Pimlet!", {1}},     {2, u"oh no pimlet no", {1}},
      {2, u"no pimlets", {}},       {2, u"you mangy thing", {2}},
      {2, u"bad dog shut up", {2}}, {2, u"Don't do that, you stupid mutt", {1, 2}},
      {2, u"behave", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(applying_entries(c.verdict, c.sentence), c.entries) << show(c.sentence);
}

TEST(FeedbackLexicon, DefaultScoldingIsTheMildEntry) {
  // The default scolding is entry 1's own delta list, not a copy, which the address check
  // confirms.
  const NamedLevels& levels = default_scold_emotions();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].name, u"irritation");
  EXPECT_DOUBLE_EQ(levels[0].level, 0.045);
  EXPECT_EQ(&levels, &feedback_cue_rules()[1].emotion_deltas);
}

}  // namespace
}  // namespace pimlet
