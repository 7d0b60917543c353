/*
 * Checks backstory seeding, merging with stored stories, library parsing errors, the bundled
 * library's agreement with the story trigger words, and CachedMemoryStore's backstory lookup and
 * recall rotation. test_library builds records through parse_backstory_library, and seed_backstory
 * turns them into lore memories. store_of loads seeded records, plus an optional hand-made bell
 * story, into a CachedMemoryStore. find_backstory, next_backstory_story and backstory_for_question
 * are then driven on that store.
 */
#include "memory/backstory.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/cached_memory_store.h"
#include "memory/memory_text.h"
#include "text/js_rule.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Ids = std::vector<std::u16string>;

// A library of the given story ids; each story's text names its id and its only tag is its id.
std::vector<MemoryRecord> test_library(const std::vector<std::string>& ids, int revision = 1) {
  // Seeded records show backstory:<id> and importance 2 instead of the key and importance written
  // here.
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& id : ids) {
    array.push_back({{"id", id},
                     {"text", "the tale of " + id},
                     {"tags", {id}},
                     {"thread", "t"},
                     {"intention", "i"},
                     {"feeling", "f " + id},
                     {"revision", revision},
                     {"key", "ignored"},
                     {"importance", 9}});
  }
  return parse_backstory_library(array.dump());
}

Ids ids_of(const std::vector<MemoryRecord>& records) {
  Ids ids;
  for (const MemoryRecord& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> numbered(const char* prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// The expected seeding order of the opening stories, whatever their place in the library.
const std::vector<std::string> kOpenings = {"bakery-alley", "lighthouse-winter", "sausage-heist", "red-kite"};

// Openings come first in kOpenings order, and missing ones are skipped. The rest are drawn from
// the remaining candidates, so 0 keeps library order x0, x1, x2, while 0.999999 or an out-of-range
// 7 takes the last remaining each time and reverses it. Twenty stories seed ten, and
// city-of-applause is never seeded.
TEST(Backstory, SeedingChoosesOpeningStoriesThenRandomOnes) {
  std::vector<std::string> with_bells = {"x0",           "city-of-applause",  "red-kite",      "x1",
                                         "bakery-alley", "lighthouse-winter", "sausage-heist", "x2"};
  // Sixteen numbered stories with the four openings inserted after s2 make twenty.
  std::vector<std::string> twenty = numbered("s", 16);
  twenty.insert(twenty.begin() + 3, kOpenings.begin(), kOpenings.end());
  // always(v) makes a random source that returns v on every draw.
  const auto always = [](double value) { return [value] { return value; }; };
  struct Case {
    const char* name;
    std::vector<std::string> library;
    double random;
    Ids expected;
  } cases[] = {
      {"openings, then the others; never the bell story",
       with_bells,
       0,
       {u"bakery-alley", u"lighthouse-winter", u"sausage-heist", u"red-kite", u"x0", u"x1", u"x2"}},
      {"0.999999 picks the last candidate",
       with_bells,
       0.999999,
       {u"bakery-alley", u"lighthouse-winter", u"sausage-heist", u"red-kite", u"x2", u"x1", u"x0"}},
      {"a source outside its range still picks",
       with_bells,
       7,
       {u"bakery-alley", u"lighthouse-winter", u"sausage-heist", u"red-kite", u"x2", u"x1", u"x0"}},
      {"twenty stories seed ten",
       twenty,
       0,
       {u"bakery-alley", u"lighthouse-winter", u"sausage-heist", u"red-kite", u"s0", u"s1", u"s2", u"s3", u"s4",
        u"s5"}},
      {"a missing opening story is skipped", {"red-kite", "y0"}, 0.5, {u"red-kite", u"y0"}},
      {"an empty library seeds nothing", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each seeded record is stamped with the call's time 42 and its source id, and gets kind lore,
    // source backstory and importance 2.
    const auto seeded = seed_backstory(test_library(c.library), always(c.random), {}, 42, u"summoning:s");
    EXPECT_EQ(ids_of(seeded), c.expected);
    for (const MemoryRecord& r : seeded) {
      EXPECT_EQ(r.key, u"backstory:" + r.id);
      EXPECT_EQ(r.kind, u"lore");
      EXPECT_EQ(r.source, u"backstory");
      EXPECT_EQ(r.sourceId, u"summoning:s");
      EXPECT_EQ(r.importance, 2);
      EXPECT_EQ(r.at, 42);
      EXPECT_EQ(r.text, u"the tale of " + r.id);
      EXPECT_EQ(r.feeling, u"f " + r.id);
    }
  }
}

TEST(Backstory, ExistingStoriesAreUpgradedAndJoined) {
  // Seeding with an empty random source and no stored stories still keeps library order.
  std::vector<MemoryRecord> existing = seed_backstory(test_library({"red-kite", "a"}), {}, {}, 5, u"summoning:old");
  ASSERT_EQ(ids_of(existing), (Ids{u"red-kite", u"a"}));
  existing[0].recallOrder = 3;
  // Keywords are computed from the old text here, so the check below shows that the upgrade
  // recomputes them from the new text.
  existing[0].text_keywords();
  existing[1].text = u"kept as stored";

  std::vector<std::string> newer = {"red-kite", "bakery-alley", "a", "b"};
  auto library = test_library(newer, 2);
  library[2].revision = 1;  // "a" is not newer: its stored text stays
  library[0].text = u"the new kite tale";
  // Stored stories keep their place and their recallOrder. red-kite takes the newer text and
  // revision 2, "a" stays as stored because its revision is not newer, and the new bakery-alley
  // and b are appended after them.
  const auto seeded = seed_backstory(library, {}, existing, 77, u"summoning:new");
  EXPECT_EQ(ids_of(seeded), (Ids{u"red-kite", u"a", u"bakery-alley", u"b"}));
  EXPECT_EQ(seeded[0].text, u"the new kite tale");
  EXPECT_EQ(seeded[0].revision, 2);
  EXPECT_EQ(seeded[0].recallOrder, 3);
  EXPECT_EQ(seeded[0].key, u"backstory:red-kite");
  EXPECT_EQ(seeded[0].text_keywords(), memory_keywords(u"the new kite tale"));
  EXPECT_EQ(seeded[1].text, u"kept as stored");
  // Joined stories carry summoning:old and time 5 from the stored set, not this call's
  // summoning:new and 77.
  for (std::size_t i = 2; i < seeded.size(); ++i) {
    EXPECT_EQ(seeded[i].sourceId, u"summoning:old");
    EXPECT_EQ(seeded[i].at, 5);
  }
}

TEST(Backstory, LibraryTextsThatCannotBeRead) {
  // Unreadable JSON raises JsonParseError, well-formed JSON of the wrong shape raises nlohmann's
  // type_error, and an empty array is an empty library.
  EXPECT_THROW(parse_backstory_library("[{"), JsonParseError);
  EXPECT_THROW(parse_backstory_library("[1]"), nlohmann::json::type_error);
  EXPECT_THROW(parse_backstory_library(R"([{"importance":"x"}])"), nlohmann::json::type_error);
  EXPECT_THROW(parse_backstory_library("{}"), nlohmann::json::type_error);
  EXPECT_TRUE(parse_backstory_library("[]").empty());
}

TEST(Backstory, StoredLibraryKeepsStepWithTheRules) {
  const auto& library = backstory_library();
  std::set<std::u16string> ids;
  for (const MemoryRecord& story : library) ids.insert(story.id);
  // The bundled library must hold each opening story and the bell story.
  for (const auto id : kOpeningStoryIds) EXPECT_TRUE(ids.count(std::u16string(id))) << js_text::to_utf8(id);
  EXPECT_TRUE(ids.count(std::u16string(kBellStoryId)));

  // Each story word of the past trigger names something a story tells of.
  const char16_t* story_words[] = {u"olga",    u"bakery",    u"tamsin",       u"lighthouse",  u"gull point",
                                   u"bram",    u"ferry",     u"willowrun",    u"thistledown", u"goose",
                                   u"bells?",  u"quill",     u"wizard",       u"frostmere",   u"pell",
                                   u"orchard", u"marmalade", u"sausages",     u"prickle",     u"hedgehog",
                                   u"oskar",   u"kite",      u"three kettles"};
  CachedMemoryStore store(MemoryStore::Options{});
  for (const char16_t* word : story_words) {
    SCOPED_TRACE(js_text::to_utf8(word));
    // The word is wrapped in \b boundaries and tested as a pattern, so bells? matches both bell
    // and bells.
    const js_text::Rule rule(u"\\b(?:" + std::u16string(word) + u")\\b", true, false);
    bool told = false;
    for (const MemoryRecord& story : library) {
      told = told || rule.test(story.text);
      for (const auto& tag : story.tags) told = told || rule.test(tag);
    }
    EXPECT_TRUE(told);
    // The word alone sets off the trigger and finds the story that tells of it.
    store.records = library;
    EXPECT_NE(store.find_backstory(word), nullptr);
  }
}

CachedMemoryStore store_of(const std::vector<std::string>& ids) {
  MemoryStore::Options options;
  options.records = seed_backstory(test_library(ids), {}, {}, 0, u"s");
  // Seeding never adds the bell story: put it in by hand where a case needs it.
  for (const std::string& id : ids) {
    if (id == "city-of-applause") {
      auto extra = seed_backstory(test_library({"x"}), {}, {}, 0, u"s");
      extra[0].id = u"city-of-applause";
      extra[0].key = u"backstory:city-of-applause";
      extra[0].tags = {u"mitten"};
      extra[0].text = u"a city that rang";
      options.records.push_back(extra[0]);
    }
  }
  return CachedMemoryStore(std::move(options));
}

// A story request with no story word takes the first story, and a story word finds the story
// naming it. The bells question needs the bell story. A sentence with no trigger, or a trigger
// that scores no story, finds nothing.
TEST(Backstory, FindingTheStoryForAQuestion) {
  struct Case {
    const char* question;
    std::vector<std::string> stories;
    const char16_t* found;  // nullptr: none
  } cases[] = {
      {"Tell me a story", {"kite", "goose"}, u"kite"},
      {"What did you do before?", {"kite", "goose"}, u"kite"},
      {"Tell me about the goose", {"kite", "goose"}, u"goose"},
      {"Have you ever heard bells?", {"kite", "city-of-applause"}, u"city-of-applause"},
      {"Have you ever heard bells?", {"kite", "goose"}, nullptr},
      {"Bells and mittens?", {"kite", "city-of-applause"}, u"city-of-applause"},
      {"I like the goose", {"kite", "goose"}, u"goose"},  // a story word and its tag: 3 points
      {"I like a kite here", {"kite", "hill"}, u"kite"},
      {"What a lovely day", {"kite", "goose"}, nullptr},   // no trigger
      {"Ever seen the sea?", {"kite", "goose"}, nullptr},  // trigger, but no points
      {"", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    CachedMemoryStore store = store_of(c.stories);
    const MemoryRecord* found = store.find_backstory(js_text::to_utf16(c.question));
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->id, c.found);
    }
  }
}

TEST(Backstory, RecallCyclesThroughTheLeastRecentlyRecalled) {
  CachedMemoryStore store = store_of({"a", "b", "c", "city-of-applause"});
  Ids told;
  for (int i = 0; i < 7; ++i) {
    // Seven draws cycle a, b, c in order and never return the bell story.
    const std::u16string text = store.next_backstory_story();
    for (const MemoryRecord& r : store.records) {
      // The empty-text check keeps a record with no text from matching every recall.
      if (text.find(r.text) != std::u16string::npos && !r.text.empty()) told.push_back(r.id);
    }
  }
  EXPECT_EQ(told, (Ids{u"a", u"b", u"c", u"a", u"b", u"c", u"a"}));
  // "Tell me a story" finds the least recently recalled one (b, after a was just told).
  EXPECT_EQ(store.find_backstory(u"Tell me a story")->id, u"b");
  // Answering the question records a recall of b, whose recallOrder becomes 8 after the seven
  // draws.
  EXPECT_EQ(store.backstory_for_question(u"Tell me a story"),
            u"RECALLED PAST\n- Your life before this summoning: \"the tale of b\"\n"
            u"- Your private feelings about this memory: \"f b\"\n");
  EXPECT_EQ(store.records[1].recallOrder, 8);
  EXPECT_EQ(store.backstory_for_question(u"nice weather"), u"");

  // With no stories, drawing and answering both give empty text.
  CachedMemoryStore empty = store_of({});
  EXPECT_EQ(empty.next_backstory_story(), u"");
  EXPECT_EQ(empty.backstory_for_question(u"Tell me a story"), u"");

  // A record with no feeling renders without the feelings line, and quotes in the text are
  // escaped.
  MemoryRecord quiet;
  quiet.text = u"line \"one\"";
  EXPECT_EQ(render_backstory_recall(quiet),
            u"RECALLED PAST\n- Your life before this summoning: \"line \\\"one\\\"\"\n");
}

}  // namespace
}  // namespace pimlet
