/*
 * Tests how the cached memory store answers name and pet questions directly from stored facts.
 * fact_for_question maps a narrow set of question forms to one record and quotes its text as Human
 * said: "...". It returns the answer together with the record's identity, and it skips identities
 * found in the recent list it is given. fact_answer_block adds one more condition: the quoted line
 * must already appear in the saved text or in the given context.
 */
#include "memory/fact_answer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "tests/memory/store_fixture.h"

namespace pimlet {
namespace {

using test::memory;
using test::store_options;

// Holds the name, a dog and a cat, plus a story record about another dog that the dog question
// must not return.
std::vector<MemoryRecord> facts() {
  return {
      memory(u"human:name", u"My name is Sam.", 5),
      memory(u"human:dog", u"I have a dog named Rex.", 4),
      memory(u"human:cat", u"I have a cat named Tom.", 4),
      memory(u"story:dog", u"I once had a dog named Bell.", 5, u"story", u"backstory"),
  };
}

TEST(FactAnswer, QuestionsFindTheirFact) {
  struct Case {
    std::u16string question;
    std::optional<std::u16string> answer;
  } cases[] = {
      {u"What's my name?", u"Human said: \"My name is Sam.\""},
      {u"  what's   my\tname  ", u"Human said: \"My name is Sam.\""},
      {u"what is my dog's name", u"Human said: \"I have a dog named Rex.\""},
      {u"WHAT IS MY DOG", u"Human said: \"I have a dog named Rex.\""},
      {u"what's my cat's name?!", u"Human said: \"I have a cat named Tom.\""},
      {u"What is my name, please?", std::nullopt},
      {u"Tell me my name", std::nullopt},
      {u"What is my son's name?", std::nullopt},
      {u"What's my name? And my dog?", std::nullopt},
  };
  CachedMemoryStore store(store_options(facts()));
  // Case, runs of blanks and a trailing ? or ! are tolerated. Extra words, another relation or a
  // second question give no answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.question.begin(), c.question.end()));
    const std::optional<FactAnswer> found = store.fact_for_question(c.question, {});
    ASSERT_EQ(found.has_value(), c.answer.has_value());
    if (found) EXPECT_EQ(found->answer, *c.answer);
  }
  const std::optional<FactAnswer> name = store.fact_for_question(u"What's my name?", {});
  ASSERT_TRUE(name);
  // 29 bytes: "Human said: " is 12, the two quotes are 2 and "My name is Sam." is 15.
  EXPECT_EQ(utf8_length(name->answer), 29u);
  EXPECT_EQ(name->identity, memory_identity(store.records[0]));
}

TEST(FactAnswer, LongAnswersAreNotGiven) {
  struct Case {
    const char* name;
    std::u16string text;
    bool given;
  } cases[] = {
      {"ten pieces", u"My name is Sam and I am tall.", true},
      {"eleven pieces", u"My name is Sam and I am very tall.", false},
      {"a run of blanks is one split", u"My  name is Sam and I am tall.", true},
      {"a no-break space splits", u"My name is Sam and I am\u00a0tall now.", false},
      {"64 bytes", u"My name is " + std::u16string(38, u'x') + u".", true},
      {"65 bytes", u"My name is " + std::u16string(39, u'x') + u".", false},
      {"64 bytes in UTF-8", u"My name is " + std::u16string(19, u'\u00e9') + u".", true},
      {"66 bytes in UTF-8, 46 units", u"My name is " + std::u16string(20, u'\u00e9') + u".", false},
  };
  // The prefix, the quotes, "My name is " and "." take 26 bytes, so 38 x's make 64. Twenty é's
  // take 40 bytes and make 66 from only 46 units. A no-break space counts as a split, which turns
  // "am tall now." into eleven pieces.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedMemoryStore store(store_options({memory(u"human:name", c.text, 5)}));
    EXPECT_EQ(store.fact_for_question(u"what's my name", {}).has_value(), c.given);
  }
}

TEST(FactAnswer, RecentIdentitiesAndCorrections) {
  CachedMemoryStore store(store_options(facts()));
  const std::optional<FactAnswer> first = store.fact_for_question(u"What's my name?", {});
  ASSERT_TRUE(first);

  // An identity in the recent list blocks its fact wherever it sits in the list.
  std::vector<std::u16string> recent = {first->identity};
  EXPECT_FALSE(store.fact_for_question(u"What's my name?", recent));
  // Eight further replies push the identity out of the conversation's list of eight.
  for (int i = 0; i < 7; ++i) recent.push_back(u"");
  EXPECT_FALSE(store.fact_for_question(u"What's my name?", recent));
  // Dropping the front entry leaves eight blanks, so the fact is answered again.
  recent.erase(recent.begin());
  recent.push_back(u"");
  EXPECT_TRUE(store.fact_for_question(u"What's my name?", recent));

  // A newer correction has another identity and is answered at once.
  store.learn_from_utterance(u"Actually, my name is Samantha.", u"t2", u"text");
  const std::optional<FactAnswer> corrected = store.fact_for_question(u"What's my name?", {first->identity});
  ASSERT_TRUE(corrected);
  EXPECT_EQ(corrected->answer, u"Human said: \"my name is Samantha.\"");
  EXPECT_NE(corrected->identity, first->identity);
}

TEST(FactAnswer, BlockOnlyRepeatsALineThePromptShows) {
  // Without a state file the name and the pets are saved.
  CachedMemoryStore saved(store_options(facts()));
  // This store clears its saved list and renders again, so its saved_text lacks the dog line that
  // the first store shows.
  CachedMemoryStore unsaved(store_options(facts()));
  unsaved.saved.clear();
  unsaved.render_saved_memories();
  const std::u16string line = u"Human said: \"I have a dog named Rex.\"";
  ASSERT_NE(saved.saved_text.find(line), std::u16string::npos);
  ASSERT_EQ(unsaved.saved_text.find(line), std::u16string::npos);
  struct Case {
    const char* name;
    CachedMemoryStore* store;
    std::u16string context;
    bool given;
  } cases[] = {
      {"saved", &saved, u"", true},
      {"in the context", &unsaved, u"RECALLED\n- " + line + u"\n", true},
      {"neither saved nor in the context", &unsaved, u"RECALLED\n- Human said: \"I have a dog named Max.\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare question finds the fact in both stores; only the block depends on where the line
    // appears.
    EXPECT_TRUE(c.store->fact_for_question(u"what is my dog's name", {}));
    const std::optional<FactAnswer> block = c.store->fact_answer_block(u"what is my dog's name", c.context, {});
    ASSERT_EQ(block.has_value(), c.given);
    if (block) EXPECT_EQ(block->answer, line);
  }
  // A sentence outside the question forms gives no block, even when the context holds every saved
  // line.
  EXPECT_FALSE(saved.fact_answer_block(u"Tell me my name", saved.saved_text, {}));
}

}  // namespace
}  // namespace pimlet
