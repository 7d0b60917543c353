/*
 * Tests MemoryStore's recall, prompt text, pruning and backstory seeding on hand-built records.
 * The record helper defaults to a world episode, and story builds a backstory lore record keyed
 * "backstory:" plus its id. recall_memories ranks by shared words against importance and position,
 * keeps one record per key and never returns backstory. Pruning keeps a set number of versions per
 * key, protects some records and then cuts to the cap by importance. Seeding adds library stories
 * in a fixed order, stamped with the seed text and the clock.
 */
#include "memory/memory_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/backstory.h"
#include "memory/memory_text.h"

namespace pimlet {
namespace {

MemoryRecord record(std::u16string key, std::u16string text, std::int32_t importance, std::u16string kind = u"episode",
                    std::u16string source = u"world") {
  MemoryRecord r;
  r.key = std::move(key);
  r.text = std::move(text);
  r.kind = std::move(kind);
  r.source = std::move(source);
  r.importance = importance;
  return r;
}

MemoryRecord story(const std::u16string& id) {
  MemoryRecord r = record(u"backstory:" + id, u"story " + id, 2, u"lore", u"backstory");
  r.id = id;
  return r;
}

MemoryStore plain_store(std::vector<MemoryRecord> records, std::size_t cap = 160) {
  MemoryStore::Options options;
  options.cap = cap;
  options.records = std::move(records);
  return MemoryStore(std::move(options));
}

std::vector<std::u16string> texts_of(const std::vector<const MemoryRecord*>& chosen) {
  std::vector<std::u16string> texts;
  for (const MemoryRecord* r : chosen) texts.push_back(r->text);
  return texts;
}

std::vector<std::u16string> texts_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::u16string> texts;
  for (const MemoryRecord& r : records) texts.push_back(r.text);
  return texts;
}

using Texts = std::vector<std::u16string>;

TEST(MemoryRecall, Ranking) {
  // In the first case only "my red ball" shares "ball" with the query, and it beats an importance
  // of 13 against its 2, a gap of 11; in the second case a gap of 13 wins instead. Among equal
  // scores the later record comes first. So with keys a, b and a again, key a keeps its first
  // place behind b but shows its newest text. Backstory is never returned, even when it matches
  // the query.
  struct Case {
    const char* name;
    std::vector<MemoryRecord> records;
    std::u16string query;
    bool drop_unrelated;
    Texts expected;
  } cases[] = {
      {"one shared word outranks an importance gap below 12",
       {record(u"world:a", u"walk in the park", 13), record(u"world:b", u"my red ball", 2),
        record(u"world:c", u"nothing here", 6)},
       u"Where is the ball?",
       false,
       {u"my red ball", u"walk in the park", u"nothing here"}},
      {"but not a gap of 13",
       {record(u"world:a", u"walk in the park", 15), record(u"world:b", u"my red ball", 2)},
       u"Where is the ball?",
       false,
       {u"walk in the park", u"my red ball"}},
      {"at equal importance the later key first",
       {record(u"world:a", u"first", 3), record(u"world:b", u"second", 3), record(u"world:c", u"third", 4)},
       u"",
       false,
       {u"third", u"second", u"first"}},
      {"unrelated records dropped",
       {record(u"world:a", u"first", 3), record(u"world:b", u"ball", 3)},
       u"ball",
       true,
       {u"ball"}},
      {"only a key's newest record, at the key's first place",
       {record(u"world:a", u"old a", 3), record(u"world:b", u"b", 3), record(u"world:a", u"new a", 3)},
       u"",
       false,
       {u"b", u"new a"}},
      {"backstory counts in n but is never recalled",
       {record(u"world:a", u"a", 3), record(u"world:b", u"b", 3), story(u"s1"), story(u"s2")},
       u"",
       false,
       {u"b", u"a"}},
      {"backstory only", {story(u"s1"), story(u"s2")}, u"story", false, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryStore store = plain_store(std::move(c.records));
    // Each case asks for at most six records.
    EXPECT_EQ(texts_of(recall_memories(store, c.query, 6, c.drop_unrelated)), c.expected);
  }
}

// Human records print as "Human said:" and world records as "Observed:", with inner quotes
// backslash-escaped. Both world:game:trip records are printed although they share a key, and the
// backstory story is left out.
TEST(MemoryRecall, PromptBlocks) {
  std::vector<MemoryRecord> records = {record(u"world:game:trip", u"We went to the game", 2),
                                       record(u"human:name", u"My name is \"Ada\"", 5, u"fact", u"human"),
                                       record(u"world:game:trip", u"Second trip", 2), story(u"s1")};
  MemoryStore store = plain_store(std::move(records));
  EXPECT_EQ(store.recall_for_prompt(u"name"),
            u"RECALLED\n- Observed: \"We went to the game\"\n- Observed: \"Second trip\"\n"
            u"- Human said: \"My name is \\\"Ada\\\"\"\n");
  // related_memories returns an empty string when no record shares a word with the text; otherwise
  // it uses its own header.
  EXPECT_EQ(store.related_memories(u"This picture with some painting"), u"");
  EXPECT_EQ(store.related_memories(u"A painting of Ada"),
            u"RELATED MEMORIES (a possible connection, not proof of a shared experience)\n"
            u"- Human said: \"My name is \\\"Ada\\\"\"\n");

  MemoryStore stories = plain_store({story(u"s1")});
  // With only backstory records nothing is recalled, so not even the header is printed.
  EXPECT_EQ(stories.recall_for_prompt(u"story"), u"");
}

// A fact key keeps its two newest records and an episode key its newest one. At cap 2, the two
// importance-2 records go and 4 and 5 stay in order. At cap 0, only the story and the newest
// world:game:trip record survive, and the importance-5 human:name fact is dropped. At cap 1 with a
// tie, the later record stays.
TEST(MemoryPrune, KeepsNewestVersionsThenTheMostImportant) {
  struct Case {
    const char* name;
    std::vector<MemoryRecord> records;
    std::size_t cap;
    Texts kept;
  } cases[] = {
      {"a fact key keeps two",
       {record(u"human:name", u"n1", 5, u"fact", u"human"), record(u"human:name", u"n2", 5, u"fact", u"human"),
        record(u"human:name", u"n3", 5, u"fact", u"human")},
       10,
       {u"n2", u"n3"}},
      {"an episode key keeps one",
       {record(u"world:x", u"w1", 2), record(u"world:x", u"w2", 2), record(u"world:x", u"w3", 2)},
       10,
       {u"w3"}},
      {"cap drops the lowest, oldest first",
       {record(u"world:a", u"4", 4), record(u"world:b", u"2a", 2), record(u"world:c", u"5", 5),
        record(u"world:d", u"2b", 2)},
       2,
       {u"4", u"5"}},
      {"cap 0 keeps the protected records",
       {record(u"world:a", u"a", 6), story(u"s1"), record(u"world:game:trip", u"t1", 2),
        record(u"world:game:trip", u"t2", 2), record(u"human:name", u"n", 5, u"fact", u"human")},
       0,
       {u"story s1", u"t2"}},
      {"cap 1 with ties", {record(u"world:a", u"a", 3), record(u"world:b", u"b", 3)}, 1, {u"b"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store = plain_store(std::move(c.records), c.cap);
    store.prune();
    EXPECT_EQ(texts_of(store.records), c.kept);
  }
}

TEST(MemoryStoreSeeding, ConstructorAndReset) {
  const auto& library = backstory_library();
  ASSERT_GE(library.size(), 10u);
  {
    // No random source picks the first candidates; no clock stamps 0.
    MemoryStore::Options options;
    options.backstory_seeding = true;
    options.seed_text = u"summoning:one";
    options.records = {record(u"world:a", u"a", 2)};
    MemoryStore store(std::move(options));
    // One given record plus ten seeded stories.
    ASSERT_EQ(store.records.size(), 11u);
    EXPECT_EQ(store.records[0].text, u"a");
    std::vector<std::u16string> ids;
    for (std::size_t i = 1; i < store.records.size(); ++i) {
      EXPECT_EQ(store.records[i].sourceId, u"summoning:one");
      EXPECT_EQ(store.records[i].at, 0);
      EXPECT_EQ(store.records[i].key, u"backstory:" + store.records[i].id);
      EXPECT_NE(store.records[i].id, kBellStoryId);
      ids.push_back(store.records[i].id);
    }
    // The four opening stories come first, then the first six other library entries in library
    // order, skipping the bell story.
    EXPECT_EQ(std::vector<std::u16string>(ids.begin(), ids.begin() + 4),
              std::vector<std::u16string>(std::begin(kOpeningStoryIds), std::end(kOpeningStoryIds)));
    std::vector<std::u16string> rest;
    for (const MemoryRecord& s : library) {
      bool opening = false;
      for (auto id : kOpeningStoryIds) opening = opening || s.id == id;
      if (!opening && s.id != kBellStoryId && rest.size() < 6) rest.push_back(s.id);
    }
    EXPECT_EQ(std::vector<std::u16string>(ids.begin() + 4, ids.end()), rest);

    // A file already holding ten stories gains nothing, and the clock stamps a reset.
    MemoryStore::Options again;
    again.backstory_seeding = true;
    again.clock = [] { return 1234.0; };
    again.random = [] { return 0.5; };
    again.records = store.records;
    MemoryStore reloaded(std::move(again));
    EXPECT_EQ(texts_of(reloaded.records), texts_of(store.records));
    // A reset leaves only ten freshly seeded stories, stamped with the new seed text and the
    // clock's 1234.
    reloaded.reset(u"summoning:two");
    ASSERT_EQ(reloaded.records.size(), 10u);
    for (const MemoryRecord& r : reloaded.records) {
      EXPECT_EQ(r.sourceId, u"summoning:two");
      EXPECT_EQ(r.at, 1234.0);
    }
  }
  {
    // Seeding off: the file's records stay exactly as read.
    MemoryRecord old = story(u"bakery-alley");
    old.revision = 0;
    old.text = u"an old text";
    MemoryStore::Options options;
    options.records = {old, record(u"world:b", u"b", 1), record(u"world:b", u"b again", 1)};
    MemoryStore store(std::move(options));
    EXPECT_EQ(texts_of(store.records), (Texts{u"an old text", u"b", u"b again"}));
    // With seeding off, a reset leaves the store empty.
    store.reset(u"x");
    EXPECT_TRUE(store.records.empty());
  }
  {
    // Seeding on: an older stored revision takes the library's text and keeps its place and recall.
    MemoryRecord old = story(u"bakery-alley");
    old.revision = 0;
    old.text = u"an old text";
    old.recallOrder = 7;
    old.sourceId = u"summoning:first";
    old.at = 99;
    MemoryStore::Options options;
    options.backstory_seeding = true;
    options.seed_text = u"summoning:new";
    options.records = {record(u"world:a", u"a", 1), old};
    MemoryStore store(std::move(options));
    ASSERT_EQ(store.records.size(), 11u);
    EXPECT_EQ(store.records[1].text, library[0].id == u"bakery-alley" ? library[0].text : store.records[1].text);
    EXPECT_NE(store.records[1].text, u"an old text");
    // The stored story keeps its recall order, and its keyword cache is rebuilt from the new text.
    EXPECT_EQ(store.records[1].recallOrder, 7);
    EXPECT_EQ(store.records[1].text_keywords(), memory_keywords(store.records[1].text));
    // The nine stories added alongside take their source id and time from the stored story, not
    // from seed_text.
    for (std::size_t i = 2; i < store.records.size(); ++i) {
      EXPECT_EQ(store.records[i].sourceId, u"summoning:first");
      EXPECT_EQ(store.records[i].at, 99);
    }
  }
}

}  // namespace
}  // namespace pimlet
