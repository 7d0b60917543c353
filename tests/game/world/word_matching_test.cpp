/*
 * Checks the word-matching helpers on UTF-16 text. Fixed rules recognise reading requests and id
 * formats, and tables hold synonyms and class words. Further helpers split and inflect words,
 * build sound keys, test one-edit closeness, match sound-alikes and map scores to confidences.
 * joined renders each result list as comma-separated UTF-8 so cases can state their expectations
 * as one string.
 */
#include "game/world/word_matching.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using js_text::to_utf8;

// A comma goes in only between words, so an empty list gives "".
std::string joined(const WordList& words) {
  std::string text;
  for (const std::u16string& word : words) text += (text.empty() ? "" : ",") + to_utf8(word);
  return text;
}

// The book rule needs a whole word, so "notebook" fails. The id rules must match at the start of
// the text and ignore case, so "x-surface:1" and "entity:skyrim:0x1" fail.
TEST(ResolverWords, RulesAndTables) {
  const struct {
    const js_text::Rule& rule;
    std::u16string text;
    bool matches;
  } cases[] = {
      {book_word_rule(), u"Old Journal", true},
      {book_word_rule(), u"notebook", false},
      {read_it_rule(), u"please read that one", true},
      {read_it_rule(), u"READ IT", true},
      {read_it_rule(), u"reading it", false},
      {what_it_says_rule(), u"what does it say", true},
      {what_it_says_rule(), u"tell me what this says", true},
      {what_it_says_rule(), u"what does the sign say", false},
      {surface_id_rule(), u"Surface:floor:12", true},
      {surface_id_rule(), u"x-surface:1", false},
      {vr_point_id_rule(), u"VR:point:abc", true},
      {skyrim_form_id_rule(), u"skyrim:form:0001A2B3", true},
      {skyrim_form_id_rule(), u"entity:skyrim:0x1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule.test(c.text), c.matches) << to_utf8(c.text);

  // The counts pin the table sizes, so adding or removing an entry changes these numbers.
  EXPECT_EQ(tag_synonyms().size(), 81u);
  EXPECT_EQ(person_class_words().size(), 23u);
  const std::vector<std::u16string_view> bow = lookup_synonyms(u"bow");
  EXPECT_EQ(joined(WordList(bow.begin(), bow.end())), "weapon");
  EXPECT_FALSE(in_words(ranged_words(), u"bow"));
  EXPECT_TRUE(in_words(repair_stop_words(), u"ones"));
}

TEST(WordMatching, WordsAndForms) {
  const struct {
    const char* operation;
    std::u16string text;
    std::string expected;
  } cases[] = {
      {"split", u" The Cave-Troll's ", "the,cave,troll's"},
      {"split", u"caf\u00e9", "caf"},
      {"split", u"   ", ""},
      {"split", u"", ""},
      {"split", u"\xd800 two\u00a0words", "two,words"},
      {"forms", u"bunnies", "bunnies,bunny,bunni,bunnie"},
      {"forms", u"boxes", "boxes,box,boxe"},
      {"forms", u"boss", "boss,bos"},
      {"forms", u"flowers", "flowers,flower"},
      {"forms", u"ies", "ies"},
      {"forms", u"gas", "gas"},
      {"forms", u" ", ""},
      {"keys", u"phoenix", "foenix"},
      {"keys", u"Ice cream", "isekream,sekream"},
      {"keys", u"Cyrus", "syrus"},
      {"keys", u"Cid", "sid"},
      {"keys", u"aaa", "aaa"},
      {"keys", u"Carl", "karl"},
      {"keys", u"!?", ""},
      {"synonyms", u" Bunny ", "rabbit,animal,prey"},
      {"synonyms", u"rabbit", ""},
  };
  for (const auto& c : cases) {
    const std::string operation = c.operation;
    WordList got;
    if (operation == "split") got = split_words(c.text);
    if (operation == "forms") got = word_forms(c.text);
    if (operation == "keys") got = sound_keys(c.text);
    if (operation == "synonyms") {
      for (const std::u16string_view entry : lookup_synonyms(c.text)) got.emplace_back(entry);
    }
    EXPECT_EQ(joined(got), c.expected) << operation << ": " << to_utf8(c.text);
  }
}

TEST(WordMatching, SoundAlike) {
  const struct {
    std::u16string a;
    std::u16string b;
    bool one_edit;
  } edits[] = {
      {u"rabit", u"rabbit", true}, {u"kat", u"cat", true}, {u"bow", u"bows", true},
      {u"tray", u"troll", false},  {u"", u"", true},       {u"", u"ab", false},
      {u"abcd", u"abdc", false},   {u"abc", u"xbc", true}, {u"abc", u"abcd", true},
      {u"abc", u"abxd", false},    {u"ab", u"ba", false},  {u"a", u"", true},
  };
  // Each pair is checked in both orders because the test must hold either way; a swap of two
  // letters counts as two edits.
  for (const auto& c : edits) {
    EXPECT_EQ(within_one_edit(c.a, c.b), c.one_edit) << to_utf8(c.a) << "/" << to_utf8(c.b);
    EXPECT_EQ(within_one_edit(c.b, c.a), c.one_edit) << to_utf8(c.b) << "/" << to_utf8(c.a);
  }
  // Words as long as a typed line may hold, one and two letters apart in the middle.
  std::u16string word(30'000, u'a');
  for (std::size_t i = 0; i < word.size(); i += 7) word[i] = u'b';
  std::u16string changed = word;
  // The two changes at 15001 and 15003 are separate substitutions, so twice is two edits away and
  // must fail.
  changed[15'001] = u'z';
  std::u16string inserted = word;
  inserted.insert(15'001, 1, u'z');
  std::u16string twice = changed;
  twice[15'003] = u'z';
  EXPECT_TRUE(within_one_edit(word, changed));
  EXPECT_TRUE(within_one_edit(word, inserted));
  EXPECT_TRUE(within_one_edit(inserted, word));
  EXPECT_FALSE(within_one_edit(word, twice));

  const struct {
    std::u16string word;
    WordList list;
    bool sounds_like;
  } likes[] = {
      {u"rabit", {u"rabbit"}, true}, {u"cat", {u"cat"}, false},     {u"troll", {u"trolls"}, true},
      {u"Carla", {u"karl"}, true},   {u"wolf", {u"rabbit"}, false}, {u"rabit", {u"rab", u"xyz", u"rabbit"}, true},
      {u"rabit", {}, false},
  };
  for (const auto& c : likes) EXPECT_EQ(sounds_like_any(c.word, c.list), c.sounds_like) << to_utf8(c.word);

  const struct {
    double score;
    double confidence;
  } confidences[] = {{6, 0.95}, {5.99, 0.85}, {4, 0.85}, {2, 0.68}, {0.01, 0.45}, {0, 0}, {-1, 0}, {NAN, 0}};
  for (const auto& c : confidences) EXPECT_EQ(score_to_confidence(c.score), c.confidence) << c.score;
}

}  // namespace
}  // namespace pimlet::game
