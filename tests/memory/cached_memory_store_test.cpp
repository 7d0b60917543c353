/*
 * Checks how CachedMemoryStore reads and writes its memory state JSON of selected keys, pending
 * turns and topic, and how it refuses broken state. It also checks prune's importance lift for
 * core facts and reset. household supplies human, learned, backstory and world game records, so
 * the cases can show which ones may be saved. saved_keys, store_options and memory come from the
 * shared store fixture.
 */
#include "memory/cached_memory_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/memory_state.h"
#include "tests/memory/store_fixture.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using test::memory;
using test::saved_keys;
using test::store_options;
using Keys = std::vector<std::u16string>;

// human:work at 3 and learned:tea at 2 fall below the default threshold, and story:bell and
// world:game:trip are skipped even when selected.
std::vector<MemoryRecord> household() {
  return {
      memory(u"human:dog", u"I have a dog called Rex", 4),
      memory(u"human:name", u"My name is Ada", 5),
      memory(u"human:work", u"I work at the mill", 3, u"episode"),
      memory(u"learned:boat", u"I row a boat", 4, u"episode"),
      memory(u"learned:tea", u"I drink tea", 2, u"episode"),
      memory(u"story:bell", u"The bell rang", 5, u"story", u"backstory"),
      memory(u"world:game:trip", u"We went to the sea", 5, u"episode", u"world"),
  };
}

// An empty or non-array selected list falls back to the default. A listed key is kept only if it
// is a known, savable string, and a listed key below the threshold is kept too. The name is always
// saved first, selected or not. Members of the wrong type read empty, a pending entry with a
// numeric id still counts, and a non-array pending reads as none.
TEST(CachedMemoryStore, ReadsMemoryState) {
  struct Case {
    const char* name;
    std::string state;
    Keys saved;
    std::size_t pending;
    std::u16string topic;
  } cases[] = {
      // No file: human facts and human records of importance 4 or more, the name first.
      {"no file", "", {u"human:name", u"human:dog", u"learned:boat"}, 0, u""},
      {"empty selected", R"({"selected":[],"topic":"tea"})", {u"human:name", u"human:dog", u"learned:boat"}, 0, u"tea"},
      {"selected reorders",
       R"({"selected":["human:dog","nosuchkey","human:name"]})",
       {u"human:name", u"human:dog"},
       0,
       u""},
      {"backstory and game keys skipped",
       R"({"selected":["story:bell","world:game:trip",7,"learned:tea"]})",
       {u"human:name", u"learned:tea"},
       0,
       u""},
      {"wrong types read empty",
       R"({"pending":[{"id":5,"text":"hi"},{}],"topic":3,"selected":"human:dog"})",
       {u"human:name", u"human:dog", u"learned:boat"},
       2,
       u""},
      {"pending not an array",
       R"({"pending":{"id":"a"},"topic":"x"})",
       {u"human:name", u"human:dog", u"learned:boat"},
       0,
       u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedMemoryStore store(store_options(household(), c.state));
    EXPECT_EQ(saved_keys(store), c.saved);
    EXPECT_EQ(store.pending.size(), c.pending);
    EXPECT_EQ(store.topic, c.topic);
    // Loading counts as no change and installs no saved text into the persona.
    EXPECT_EQ(store.state_revision, 0u);
    EXPECT_FALSE(store.persona.installed_saved_text);
  }
}

TEST(CachedMemoryStore, PendingIsTakenWholeAndMissingMembersAreEmpty) {
  std::string state = R"({"pending":[)";
  for (int i = 0; i < 30; ++i)
    state += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","text":"x"})";
  state += R"(,{}]})";
  CachedMemoryStore store(store_options({}, state));
  // Loading keeps all 31 pending turns, since the 24-turn cap is not applied on load, and an empty
  // object reads as an empty id and text.
  ASSERT_EQ(store.pending.size(), 31u);
  EXPECT_EQ(store.pending[0].id, u"t0");
  EXPECT_EQ(store.pending[29].id, u"t29");
  EXPECT_EQ(store.pending[30].id, u"");
  EXPECT_EQ(store.pending[30].text, u"");
}

TEST(CachedMemoryStore, RefusesBrokenState) {
  // Malformed JSON, nesting 100000 deep, and a trailing comment are all refused with
  // JsonParseError.
  EXPECT_THROW(CachedMemoryStore(store_options(household(), "{broken")), JsonParseError);
  EXPECT_THROW(CachedMemoryStore(store_options(household(), std::string(100000, '['))), JsonParseError);
  EXPECT_THROW(CachedMemoryStore(store_options(household(), R"({"a":1} // note)")), JsonParseError);
  struct Case {
    const char* state;
    const char* message;
  } cases[] = {
      {"[]", "cannot use value() with array"},
      {R"({"pending":[3]})", "cannot use value() with number"},
      {R"("text")", "cannot use value() with string"},
  };
  // Valid JSON that is not an object, or a pending entry that is not one, fails in nlohmann's
  // value() with a type_error naming the type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    try {
      CachedMemoryStore store(store_options(household(), c.state));
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::type_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(CachedMemoryStore, WritesMemoryState) {
  CachedMemoryStore empty(store_options({}));
  // Members are written in the order pending, selected, topic, and each pending entry as id then
  // text, whatever order it was read in.
  EXPECT_EQ(memory_selection_json(empty), R"({"pending":[],"selected":[],"topic":""})");

  CachedMemoryStore store(
      store_options({memory(u"human:dog", u"I have a dog", 4), memory(u"human:name", u"I am Ada", 5)},
                    R"({"topic":"dogs","pending":[{"text":"hi there","id":"t1"}]})"));
  EXPECT_EQ(memory_selection_json(store),
            R"({"pending":[{"id":"t1","text":"hi there"}],"selected":["human:name","human:dog"],"topic":"dogs"})");

  // A lone surrogate is written as U+FFFD, so the file stays valid UTF-8 and reads back.
  store.pending[0].text = std::u16string(u"a") + char16_t(0xD800) + u"b";
  store.topic = std::u16string(1, char16_t(0xDC00));
  const std::string text = memory_selection_json(store);
  EXPECT_EQ(text,
            "{\"pending\":[{\"id\":\"t1\",\"text\":\"a\xEF\xBF\xBD"
            "b\"}],\"selected\":[\"human:name\",\"human:dog\"],"
            "\"topic\":\"\xEF\xBF\xBD\"}");
  // Reading the written text back gives U+FFFD in place of the lone surrogate and the same
  // selection.
  CachedMemoryStore back(
      store_options({memory(u"human:dog", u"I have a dog", 4), memory(u"human:name", u"I am Ada", 5)}, text));
  EXPECT_EQ(back.pending[0].text, u"a\uFFFDb");
  EXPECT_EQ(saved_keys(back), (Keys{u"human:name", u"human:dog"}));
}

// Prune raises core facts to a floor without lowering them: human:name to 6, and human:dog and
// human:home to 5. human:work, a high human:cat and the near-miss human:names are left as they
// are.
TEST(CachedMemoryStore, PruneRaisesCoreFacts) {
  struct Case {
    const char* key;
    int before;
    int after;
  } cases[] = {
      {"human:name", 5, 6}, {"human:dog", 4, 5},  {"human:work", 3, 3},
      {"human:cat", 7, 7},  {"human:home", 1, 5}, {"human:names", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key(c.key);
    CachedMemoryStore store(store_options({memory(std::u16string(key.begin(), key.end()), u"x", c.before)}));
    store.prune();
    ASSERT_EQ(store.records.size(), 1u);
    EXPECT_EQ(store.records[0].importance, c.after);
  }
}

TEST(CachedMemoryStore, ResetForgetsEverything) {
  CachedMemoryStore store(store_options(household(), R"({"pending":[{"id":"a","text":"b"}],"topic":"t"})"));
  store.persona.set_block(u"calm");
  ASSERT_FALSE(store.saved_text.empty());
  // Reset clears the records, pending turns, saved list, topic and persona, and counts as one
  // state change.
  store.reset(u"seed");
  EXPECT_TRUE(store.records.empty());
  EXPECT_TRUE(store.pending.empty());
  EXPECT_TRUE(store.saved.empty());
  EXPECT_TRUE(store.saved_text.empty());
  EXPECT_TRUE(store.topic.empty());
  EXPECT_EQ(store.state_revision, 1u);
  EXPECT_EQ(store.persona.render(), u"");
  EXPECT_EQ(memory_selection_json(store), R"({"pending":[],"selected":[],"topic":""})");
}

}  // namespace
}  // namespace pimlet
