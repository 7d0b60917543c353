/*
 * Tests the request lexicon. Phrase sets are matched against the whole normal form of a sentence,
 * story requests as substrings of it, and the disclosure, warm-negation, idiom and single rules at
 * offset 0. It also pins the table sizes, checks the flag on each disclosure entry, and checks
 * that building the lexicon again keeps the existing tables.
 */
#include "memory/lexicon/request_lexicon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/lexicon/utterance_matchers.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

std::string show(std::u16string_view text) { return js_text::to_utf8(text); }

// The lookup is on the whole normalized sentence, so extra words such as "for a while" make a
// phrase miss.
bool member(const PhraseSet& set, std::u16string_view sentence) {
  return set.count(normalize_utterance(sentence).text) != 0;
}

// A story request can sit anywhere in the normal text, so words around it such as "could you" and
// "please" do not matter.
bool asks_for_story(std::u16string_view sentence) {
  const std::u16string normal = normalize_utterance(sentence).text;
  for (const auto& phrase : story_requests()) {
    if (js_text::includes(normal, phrase)) return true;
  }
  return false;
}

// build_phrase_set folds spellings into one normal form, so a set's size counts distinct normal
// forms.
TEST(RequestLexicon, TablesHoldEveryEntryOnce) {
  const struct {
    const char* name;
    std::size_t size;
    std::size_t expected;
  } cases[] = {
      {"dont_touch_phrases", dont_touch_phrases().size(), 12},
      {"talk_more_phrases", talk_more_phrases().size(), 31},
      {"quiet_phrases", quiet_phrases().size(), 134},
      {"story_requests", story_requests().size(), 9},
      {"disclosure_rules", disclosure_rules().size(), 24},
      {"warm_negation_rules", warm_negation_rules().size(), 5},
      {"idiom_rules", idiom_rules().size(), 15},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

TEST(RequestLexicon, PhraseSetsHoldNormalForms) {
  // Three spellings normalize to "don t talk" and are stored once. An empty list gives an empty
  // set, and "?!" normalizes to an empty string that is still stored.
  EXPECT_EQ(build_phrase_set({u"Don't talk!", u"don t talk", u"DON'T  TALK"}), PhraseSet{u"don t talk"});
  EXPECT_EQ(build_phrase_set({}), PhraseSet{});
  EXPECT_EQ(build_phrase_set({u"?!"}), PhraseSet{u""});

  // Each case is a full sentence, so "be quiet for" and "don't talk for ten minutes" miss, while
  // "do not speak for 5 minutes" is held as it stands.
  const struct {
    const char* set_name;
    const PhraseSet& set;
    std::u16string sentence;
    bool member;
  } cases[] = {
      {"quiet", quiet_phrases(), u"Don't talk for a bit!", true},
      {"quiet", quiet_phrases(), u"I want you to stay quiet", true},
      {"quiet", quiet_phrases(), u"hush now", true},
      {"quiet", quiet_phrases(), u"do not speak for 5 minutes", true},
      {"quiet", quiet_phrases(), u"i need you to be silent", true},
      {"quiet", quiet_phrases(), u"stay silent for now", true},
      {"quiet", quiet_phrases(), u"don't talk for ten minutes", false},
      {"quiet", quiet_phrases(), u"please be quiet for a while", false},
      {"quiet", quiet_phrases(), u"i want you to keep quiet", false},
      {"quiet", quiet_phrases(), u"be quiet for", false},
      {"talk more", talk_more_phrases(), u"You may speak freely", true},
      {"talk more", talk_more_phrases(), u"feel free to talk again", true},
      {"talk more", talk_more_phrases(), u"be more chatty", true},
      {"talk more", talk_more_phrases(), u"you can talk", false},
      {"don't touch", dont_touch_phrases(), u"Don't pick up ANYTHING.", true},
      {"don't touch", dont_touch_phrases(), u"dont pickup anything", true},
      {"don't touch", dont_touch_phrases(), u"don't touch", false},
  };
  for (const auto& c : cases) EXPECT_EQ(member(c.set, c.sentence), c.member) << c.set_name << ": " << show(c.sentence);
}

TEST(RequestLexicon, StoryRequestsArePlainSubstrings) {
  const struct {
    std::u16string sentence;
    bool found;
  } cases[] = {
      {u"could you tell me a joke please", true},
      {u"retell a story", true},
      {u"Say something funny!", true},
      {u"tell me the story", false},
      {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_for_story(c.sentence), c.found) << show(c.sentence);
}

TEST(RequestLexicon, WarmDisclosuresAreFlagged) {
  ASSERT_EQ(disclosure_rules().size(), 24u);
  // Indices 17 and up, entries 18 to 24, carry flag 1 and the rest carry 0. The message numbers
  // entries from one, as the rule names below do.
  for (std::size_t i = 0; i < disclosure_rules().size(); ++i) {
    EXPECT_EQ(disclosure_rules()[i].flag, i >= 17 ? 1 : 0) << "entry " << i + 1;
  }
}

// The texts are given already normalized, with apostrophes as spaces ("i m", "don t"), because the
// rules are matched without calling normalize_utterance.
TEST(RequestLexicon, RulesOnTheNormalForm) {
  const struct {
    const char* name;
    const js_text::Rule& rule;
    std::u16string text;
    bool matches;
  } cases[] = {
      {"disclosure 21", disclosure_rules()[20].rule, u"i trust you", true},
      {"disclosure 21", disclosure_rules()[20].rule, u"i trust you to guard it", false},
      {"disclosure 20", disclosure_rules()[19].rule, u"i m not glad you re here", true},
      {"disclosure 1", disclosure_rules()[0].rule, u"i keep seeing her face at night", true},
      {"disclosure 18", disclosure_rules()[17].rule, u"thanks so much", true},
      {"disclosure 23", disclosure_rules()[22].rule, u"this might be goodbye", true},
      {"warm negation 2", warm_negation_rules()[1], u"i m not glad you re here", true},
      {"warm negation 2", warm_negation_rules()[1], u"i m glad you re here", false},
      {"warm negation 1", warm_negation_rules()[0], u"i will never   trust you", true},
      {"warm negation 5", warm_negation_rules()[4], u"no thanks", true},
      {"idiom 3", idiom_rules()[2], u"drop the subject", true},
      {"idiom 3", idiom_rules()[2], u"drop the sword", false},
      {"idiom 5", idiom_rules()[4], u"take five", true},
      {"idiom 5", idiom_rules()[4], u"take fivers", false},
      {"idiom 10", idiom_rules()[9], u"bite the bullet", true},
      {"idiom 10", idiom_rules()[9], u"bite me now", true},
      {"idiom 1", idiom_rules()[0], u"follow your heart", true},
      {"idiom 1", idiom_rules()[0], u"follow me", false},
      {"idiom 2", idiom_rules()[1], u"well heeled", true},
      {"acknowledgement", acknowledgement_rule(), u"mm hmm", true},
      {"acknowledgement", acknowledgement_rule(), u"ok then", false},
      {"say so", say_so_rule(), u"all right if you say so", true},
      {"wish", wish_rule(), u"i really just want badly to sleep", true},
      {"wish", wish_rule(), u"i m in the mood to hunt", true},
      {"wish", wish_rule(), u"you want to sleep", false},
      {"verb form", verb_form_rule(), u"stop biting", true},
      {"verb form", verb_form_rule(), u"a bitter end", false},
      {"self intent", self_intent_rule(), u"im going to sleep", true},
      {"dont guard", dont_guard_rule(), u"don t bother to guard me", true},
      {"dont guard", dont_guard_rule(), u"don t you ever think of going to guard", false},
      {"allowed question", allowed_question_rule(), u"is that allowed", true},
      {"wellbeing", wellbeing_question_rule(), u"how are you holding up these days", true},
      {"wellbeing", wellbeing_question_rule(), u"how are you going", false},
      {"identity", identity_question_rule(), u"what s your name exactly", true},
      {"invocation", invocation_rule(), u"i invoke the bornless one", true},
      {"banishment", banishment_rule(), u"i banish you to darkness", true},
  };
  // Each rule is tried only at offset 0 of the text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.match(c.text, 0).matched, c.matches) << c.name << ": " << show(c.text);
  }
}

// Building again must not throw or replace the set handed out before, and a newly built quiet set
// must equal the stored one.
TEST(RequestLexicon, BuildingAgainChangesNothing) {
  const PhraseSet* before = &quiet_phrases();
  EXPECT_NO_THROW(build_request_lexicon());
  EXPECT_EQ(&quiet_phrases(), before);
  EXPECT_EQ(build_quiet_phrases(), quiet_phrases());
}

}  // namespace
}  // namespace pimlet
