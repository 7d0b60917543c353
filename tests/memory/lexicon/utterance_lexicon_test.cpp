/*
 * Checks the utterance lexicon's word tables, phrase lists and compiled rules. Table sizes are
 * pinned, so a repeated or dropped entry shows up as a wrong count. Every table word must already
 * be in the form normalize_utterance produces. Phrase lists must put longer phrases first, so a
 * first-match scan takes the longest fitting phrase. Rules are matched against normal-form or raw
 * punctuated text, the full list of rule sources must hold no repeats, a bad pattern must raise
 * the rule engine's runtime_error, and build_lexicon must be callable again without replacing
 * existing rules.
 */
#include "memory/lexicon/utterance_lexicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/lexicon/utterance_matchers.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Converts UTF-16 to UTF-8 so gtest failure messages print the text readably.
std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

TEST(UtteranceLexicon, TablesHoldEveryEntryOnce) {
  // A set built from a list with a repeated or mistyped word comes out smaller than its list.
  const struct {
    const char* name;
    std::size_t size;
    std::size_t expected;
  } cases[] = {
      {"command_verbs", command_verbs().size(), 45},
      {"address_fillers", address_fillers().size(), 9},
      {"address_words", address_words().size(), 7},
      {"determiners", determiners().size(), 8},
      {"object_pronouns", object_pronouns().size(), 3},
      {"loot_containers", loot_containers().size(), 8},
      {"linking_verbs", linking_verbs().size(), 12},
      {"request_prefixes", request_prefixes().size(), 22},
      {"request_suffixes", request_suffixes().size(), 5},
      {"conditional_command_rules", conditional_command_rules().size(), 5},
  };
  // The table's name is streamed with each check, so a failing count points straight at the table
  // that gained or lost an entry.
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;

  // Only the single-word sets are checked here; request prefixes and suffixes hold TokenPhrase
  // lists, and conditional entries hold rules with flags.
  for (const auto* set : {&command_verbs(), &address_fillers(), &address_words(), &determiners(), &object_pronouns(),
                          &loot_containers(), &linking_verbs()}) {
    for (const auto& word : *set) {
      // A word passes only if normalizing it gives it back unchanged, meaning lowercase and one
      // token; for example "Don't" would come back as "don t" and fail.
      EXPECT_EQ(normalize_utterance(word).text, word) << "not one normal-form word: " << show(word);
    }
  }
}

TEST(UtteranceLexicon, LongerPhrasesStandBeforeThePhrasesTheyBeginWith) {
  for (const auto* list : {&request_prefixes(), &request_suffixes()}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      for (std::size_t j = i + 1; j < list->size(); ++j) {
        const TokenPhrase& earlier = (*list)[i];
        const TokenPhrase& later = (*list)[j];
        // Suppose "could you" stood before "could you please". A first-match scan would stop at
        // the shorter phrase and leave "please" unconsumed, so any earlier phrase that begins a
        // later, longer one is reported.
        const bool shadows = earlier.size() < later.size() && std::equal(earlier.begin(), earlier.end(), later.begin());
        EXPECT_FALSE(shadows) << show(js_text::join(earlier, u" ")) << " hides " << show(js_text::join(later, u" "));
      }
    }
  }

  // The first phrase that fits "could you please fetch" takes three words, not two.
  const NormalizedUtterance tokens = normalize_utterance(u"could you please fetch");
  // Mirrors a first-match scan: taken stays 0 if no phrase fits, otherwise it holds the length of
  // the first phrase that fits at the start of the words.
  std::size_t taken = 0;
  for (const TokenPhrase& phrase : request_prefixes()) {
    if (phrase.size() <= tokens.words.size() && std::equal(phrase.begin(), phrase.end(), tokens.words.begin())) {
      taken = phrase.size();
      break;
    }
  }
  // A result of 3 shows that a three-word prefix of this sentence is listed before any shorter
  // phrase it begins with.
  EXPECT_EQ(taken, 3u);
}

// Most texts are written directly in normal form (lowercase, single blanks, no punctuation); the
// others go through normalize_utterance first. Conditional entries are named one-based, so
// "conditional 4" is index 3.
TEST(UtteranceLexicon, RulesOnTheNormalForm) {
  const struct {
    const char* name;
    // Held by reference: the rule objects come from the lexicon's accessors, not from this array.
    const js_text::Rule& rule;
    std::u16string text;
    bool matches;
  } cases[] = {
      {"named_command", named_command_rule(), normalize_utterance(u"Pimlet, attack!").text, true},
      {"named_command", named_command_rule(), normalize_utterance(u"the dog's attack was great").text, false},
      {"named_command", named_command_rule(), u"dog fall back", true},
      {"negation_tail", negation_tail_rule(), u"i will not", true},
      {"negation_tail", negation_tail_rule(), u"not", true},
      {"negation_tail", negation_tail_rule(), u"not now", false},
      {"negation_tail", negation_tail_rule(), u"knot", false},
      {"negation_tail", negation_tail_rule(), u"", false},
      {"conditional 4", conditional_command_rules()[3].rule, u"when i fire an arrow", true},
      {"conditional 4", conditional_command_rules()[3].rule, u"when i fire you", false},
      {"conditional 4", conditional_command_rules()[3].rule, u"if i pick up the sword", true},
      {"conditional 2", conditional_command_rules()[1].rule, u"once you hear me whisper", true},
      {"conditional 5", conditional_command_rules()[4].rule, u"wait on my whistle", true},
      {"take_out", take_out_rule(), u"take that big ugly guard out", true},
      {"take_out", take_out_rule(), u"take the trash", false},
      {"take_down", take_down_rule(), u"take down the troll", true},
      {"clause_command", clause_command_rule(), u"attack", true},
      {"clause_command", clause_command_rule(), u"counterattack", false},
      {"clause_command", clause_command_rule(), u"okay come and have a snack", true},
      {"request_frame", request_frame_rule(), u"i d really love for you to sit", true},
      {"request_frame", request_frame_rule(), u"you sitting there", false},
      {"retraction", retraction_rule(), u"nevermind", true},
      {"retraction", retraction_rule(), u"never mind", true},
      {"retraction", retraction_rule(), u"actual", false},
      {"help_me", help_me_rule(), u"please help me pimlet", true},
      {"help_me", help_me_rule(), u"help me find it", false},
      {"hurt", hurt_rule(), u"im bleeding", true},
      {"question_start", question_start_rule(), u"do", true},
      {"question_start", question_start_rule(), u"doing it", false},
      {"good_time", good_time_rule(), u"a good time", false},
      {"good_time", good_time_rule(), u"good time", true},
      {"doubt_you", doubt_you_rule(), u"i don t think you have it", true},
  };
  for (const auto& c : cases) {
    // Matching starts at position 0, and only whether the rule matched is checked, not the span it
    // covers.
    EXPECT_EQ(c.rule.match(c.text, 0).matched, c.matches) << c.name << ": " << show(c.text);
  }
}

// This rule is given raw text, not normal form, so capitals and punctuation are visible to it; a
// punctuation mark has to open the clause that holds the verb.
TEST(UtteranceLexicon, PunctuatedCommandSeesTheSentenceAsGiven) {
  const struct {
    std::u16string text;
    bool matches;
  } cases[] = {
      {u"Good boy. sit!", true},
      {u"Good boy! please fetch", true},
      {u"Good boy. Sit!", false},           // letter case is kept, and the rule is not caseless
      {u"good boy sit", false},             // no punctuation opens the clause
      {u"Well, catch is the word", false},  // the verb used as a noun
      {u"Well, use it", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punctuated_command_rule().match(c.text, 0).matched, c.matches) << show(c.text);
  }
}

// The address prefix never fails. Group 0 runs from 0 to just after the last address word and its
// blank. For example, "hey ok pimlet " is 4+3+7 = 14 characters, and in "come on buddy" only "come
// on " (8) is taken, because "buddy" has no blank after it.
TEST(UtteranceLexicon, AddressPrefixAlwaysMatchesAndEndsAfterTheAddress) {
  const struct {
    std::u16string text;
    std::size_t end;
  } cases[] = {
      {u"", 0},
      {u"you have the key", 0},
      {u"hey ok pimlet you have the key", 14},
      {u"come on buddy you have it", 14},
      {u"come on buddy", 8},  // an address word needs the blank after it
      {u"heyday", 0},
  };
  for (const auto& c : cases) {
    const js_text::Match match = address_prefix_rule().match(c.text, 0);
    ASSERT_TRUE(match.matched) << show(c.text);
    EXPECT_EQ(match.groups[0].first, 0u) << show(c.text);
    EXPECT_EQ(match.groups[0].second, c.end) << show(c.text);
  }
}

TEST(UtteranceLexicon, CodeWordEntriesAreFlagged) {
  // The first two conditional entries carry flag 1 and the rest carry 0. The size is asserted
  // first so that indexing by flags stays in range.
  const std::vector<int> flags = {1, 1, 0, 0, 0};
  ASSERT_EQ(conditional_command_rules().size(), flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    EXPECT_EQ(conditional_command_rules()[i].flag, flags[i]) << "entry " << i + 1;
  }
}

TEST(UtteranceLexicon, EveryRuleSourceIsListedOnce) {
  // 32 named rules here, 5 conditional entries, 15 named rules, 24 disclosures, 5 warm negations and
  // 15 idioms of the request vocabulary.
  const std::vector<std::u16string_view> sources = lexicon_rule_sources();
  // 96 is the sum of the counts in the comment above: 32+5+15+24+5+15.
  EXPECT_EQ(sources.size(), 96u);
  // Building a set drops repeats, so equal sizes mean every source is distinct. The set also
  // serves the lookup of the word-bounded "after" pattern.
  const std::set<std::u16string_view> distinct(sources.begin(), sources.end());
  EXPECT_EQ(distinct.size(), sources.size());
  EXPECT_NE(distinct.count(uR"(\bafter\b)"), 0u);
}

TEST(UtteranceLexicon, APatternThatDoesNotCompileFailsWithTheRuleEngineError) {
  // An unclosed non-capturing group must fail to compile, and the exact message is checked. If
  // compilation succeeds instead, ADD_FAILURE records it.
  try {
    (void)lexicon_rule(u"\\b(?:attack");
    ADD_FAILURE() << "an unclosed group compiled";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Native JS rule compilation failed");
  }
}

TEST(UtteranceLexicon, BuildingAgainChangesNothing) {
  // The address is taken before the rebuild. Getting the same address afterwards shows that
  // build_lexicon keeps the existing rule object, so references already handed out stay valid.
  const js_text::Rule* before = &retraction_rule();
  EXPECT_NO_THROW(build_lexicon());
  EXPECT_EQ(&retraction_rule(), before);
}

}  // namespace
}  // namespace pimlet
