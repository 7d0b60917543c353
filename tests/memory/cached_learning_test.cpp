/*
 * Checks learn_from_utterance on CachedMemoryStore. It covers which sentences become human facts
 * and under which keys, how very long or malformed input is bounded, and which sources are
 * ignored. It also covers how each turn joins the pending queue and becomes the topic, and how
 * saved memories follow the newest version of a key. learned_from collects the records from one
 * source id and checks that they are human facts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/cached_memory_store.h"
#include "tests/memory/store_fixture.h"

namespace pimlet {
namespace {

using test::memory;
using test::saved_keys;
using test::store_options;

// One learned fact as the tests compare it. The defaulted == lets gtest compare vectors, and
// PrintTo prints each side by narrowing each UTF-16 unit to a byte.
struct Learned {
  std::u16string key;
  std::u16string text;
  int importance = 0;

  bool operator==(const Learned&) const = default;
};

void PrintTo(const Learned& l, std::ostream* out) {
  *out << std::string(l.key.begin(), l.key.end()) << " | " << std::string(l.text.begin(), l.text.end()) << " | "
       << l.importance;
}

// Every record from the given source id must be a human fact, and this is checked as it is
// collected.
std::vector<Learned> learned_from(const CachedMemoryStore& store, std::u16string_view source_id) {
  std::vector<Learned> result;
  for (const MemoryRecord& r : store.records) {
    if (r.sourceId != source_id) continue;
    EXPECT_EQ(r.kind, u"fact");
    EXPECT_EQ(r.source, u"human");
    result.push_back({r.key, r.text, r.importance});
  }
  return result;
}

// Only plain statements teach: a question, a condition, two dogs or an added "and a cat" teach
// nothing. Learning keys take the lowercased subject at importance 3. A repeated sentence gives
// one record, the first dog statement wins over a later one, and different keys are both kept.
TEST(CachedLearning, PetsAndStudies) {
  // The store's pruning lifts core facts such as human:dog to importance 5.
  struct Case {
    std::u16string text;
    std::vector<Learned> learned;
  } cases[] = {
      {u"I have a cat named Tom.", {{u"human:cat", u"I have a cat named Tom.", 5}}},
      {u"Actually, I have a dog called Max!", {{u"human:dog", u"Actually, I have a dog called Max!", 5}}},
      {u"No I have a dog named Max", {{u"human:dog", u"No I have a dog named Max", 5}}},
      {u"i have a DOG named Rex", {{u"human:dog", u"i have a DOG named Rex", 5}}},
      {u"I have a dog named Mary-Jane.", {{u"human:dog", u"I have a dog named Mary-Jane.", 5}}},
      {u"I have a dog named O'Malley", {{u"human:dog", u"I have a dog named O'Malley", 5}}},
      {u"I have a dog named \u00c9mile.", {{u"human:dog", u"I have a dog named \u00c9mile.", 5}}},
      {u"I have a dog named Rex and a cat.", {}},
      {u"I have two dogs named Rex", {}},
      {u"Do I have a dog named Rex?", {}},
      {u"If I have a dog named Rex.", {}},
      {u"I started learning Japanese.", {{u"human:learning:japanese", u"I started learning Japanese.", 3}}},
      {u"I am learning how to code", {{u"human:learning:how to code", u"I am learning how to code", 3}}},
      {u"Suppose I am learning Greek.", {}},
      {u"I have a dog named Rex. I have a dog named Rex.", {{u"human:dog", u"I have a dog named Rex.", 5}}},
      {u"My dog's name is Rex. I have a dog named Max.", {{u"human:dog", u"My dog's name is Rex.", 5}}},
      {u"I have a cat named Tom. I have a dog named Rex.",
       {{u"human:cat", u"I have a cat named Tom.", 5}, {u"human:dog", u"I have a dog named Rex.", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    CachedMemoryStore store(store_options({}));
    store.learn_from_utterance(c.text, u"t1", u"text");
    EXPECT_EQ(learned_from(store, u"t1"), c.learned);
    // Nothing else is stored, so a rejected sentence leaves the store empty.
    EXPECT_EQ(store.records.size(), c.learned.size());
  }
}

TEST(CachedLearning, HostileWordsAreCutAndNeverThrow) {
  std::u16string huge;
  while (huge.size() < 1'000'000) huge += u"I have a dog named Rex. ";
  // The dog and cat names hold lone surrogates and teach nothing. The name fact keeps its
  // surrogate and ends at importance 6.
  const std::u16string lone_surrogates = u"I have a dog named R\xd800x. I have a cat named \xdc00. My name is \xd800.";
  CachedMemoryStore store(store_options({}));
  EXPECT_NO_THROW(store.learn_from_utterance(huge, u"t1", u"text"));
  EXPECT_EQ(learned_from(store, u"t1"), (std::vector<Learned>{{u"human:dog", u"I have a dog named Rex.", 5}}));
  EXPECT_EQ(store.pending.back().text.size(), 280u);
  EXPECT_NO_THROW(store.learn_from_utterance(lone_surrogates, u"t2", u"text"));
  EXPECT_EQ(learned_from(store, u"t2"), (std::vector<Learned>{{u"human:name", u"My name is \xd800.", 6}}));
}

// Note and chat sources, and text of blanks only, leave the stored fact, the pending list, the
// topic and state_revision untouched.
TEST(CachedLearning, SourcesThatTeachNothingChangeNothing) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string source;
  } cases[] = {
      {"note", u"I have a dog named Max.", u"note"},
      {"chat", u"I have a dog named Max.", u"chat"},
      {"blanks", u"  \t\u2028 ", u"text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedMemoryStore store(store_options({memory(u"human:dog", u"I have a dog named Rex.", 4)}));
    store.records[0].sourceId = u"t1";
    store.learn_from_utterance(c.text, u"t1", c.source);
    EXPECT_EQ(learned_from(store, u"t1"), (std::vector<Learned>{{u"human:dog", u"I have a dog named Rex.", 4}}));
    EXPECT_TRUE(store.pending.empty());
    EXPECT_TRUE(store.topic.empty());
    EXPECT_EQ(store.state_revision, 0u);
  }
}

TEST(CachedLearning, TurnsQueueAndBecomeTheTopic) {
  CachedMemoryStore store(store_options({}));
  store.learn_from_utterance(u"I have a dog named Rex.", u"t1", u"voice");
  // The topic is the latest turn, with runs of spaces collapsed.
  store.learn_from_utterance(u"Hello   there.", u"t2", u"text");
  EXPECT_EQ(store.topic, u"Hello there.");
  // A voice revision of t1 replaces its Rex fact with Max, and its pending entry moves behind
  // t2's. Each of the three calls raised state_revision by one.
  store.learn_from_utterance(u"I have a dog named Max.", u"t1", u"voice_revision");

  EXPECT_EQ(learned_from(store, u"t1"), (std::vector<Learned>{{u"human:dog", u"I have a dog named Max.", 5}}));
  ASSERT_EQ(store.pending.size(), 2u);
  EXPECT_EQ(store.pending[0].id, u"t2");
  EXPECT_EQ(store.pending[0].text, u"Hello there.");
  EXPECT_EQ(store.pending[1].id, u"t1");
  EXPECT_EQ(store.pending[1].text, u"I have a dog named Max.");
  EXPECT_EQ(store.topic, u"I have a dog named Max.");
  EXPECT_EQ(store.state_revision, 3u);

  // Even words that teach nothing queue the turn; the pending list keeps the newest 24 turns.
  const std::u16string long_words(400, u'w');
  for (int i = 0; i < 25; ++i)
    store.learn_from_utterance(long_words, u"n" + std::u16string(1, char16_t(u'A' + i)), u"text");
  // The 27 queued turns are cut to the newest 24, dropping t2, t1 and nA, and the 25 turns bring
  // state_revision from 3 to 28.
  ASSERT_EQ(store.pending.size(), 24u);
  EXPECT_EQ(store.pending.front().id, u"nB");
  EXPECT_EQ(store.pending.back().id, u"nY");
  EXPECT_EQ(store.pending.back().text, std::u16string(280, u'w'));
  EXPECT_EQ(store.topic, std::u16string(280, u'w'));
  EXPECT_EQ(store.state_revision, 28u);
}

TEST(CachedLearning, SavedMemoriesShowTheNewestVersionOfTheirKeys) {
  // Without a state file the name and the dog are saved, the name first.
  CachedMemoryStore store(store_options(
      {memory(u"human:dog", u"I have a dog named Rex.", 4), memory(u"human:name", u"My name is Ada.", 5)}));
  ASSERT_EQ(saved_keys(store), (std::vector<std::u16string>{u"human:name", u"human:dog"}));

  store.learn_from_utterance(u"I have a dog named Max. I live in Leeds.", u"t1", u"text");
  // The saved dog entry and saved_text follow the newest version of the key, Max instead of Rex.
  ASSERT_EQ(saved_keys(store), (std::vector<std::u16string>{u"human:name", u"human:dog"}));
  EXPECT_EQ(store.saved[1].text, u"I have a dog named Max.");
  EXPECT_NE(store.saved_text.find(u"I have a dog named Max."), std::u16string::npos);
  EXPECT_EQ(store.saved_text.find(u"Rex"), std::u16string::npos);
  EXPECT_EQ(store.saved_text.find(u"Leeds"), std::u16string::npos);  // a new key is not saved here

  // A revision that drops the turn's facts brings back the older version.
  store.learn_from_utterance(u"Nothing to tell.", u"t1", u"voice_revision");
  ASSERT_EQ(store.saved.size(), 2u);
  EXPECT_EQ(store.saved[1].text, u"I have a dog named Rex.");
}

}  // namespace
}  // namespace pimlet
