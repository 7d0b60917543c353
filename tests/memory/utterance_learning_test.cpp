/*
 * Checks what MemoryStore learns from a human turn through learn_from_utterance, and what
 * remember_observation stores for world events. Each test builds a store from plain options, feeds
 * it text with a turn id and a source kind, and inspects the resulting records. Records learned
 * from a turn carry that turn's id, so a later call with the same id can replace or drop them.
 * Records of other turns, and an observation without an id, stay in place.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory_store.h"
#include "tests/memory/store_fixture.h"

namespace pimlet {
namespace {

using test::memory;

// The fields of a learned record that the tables compare. kind defaults to "fact", and the
// defaulted equality lets vectors of these be compared with EXPECT_EQ.
struct Learned {
  std::u16string key;
  std::u16string text;
  std::u16string kind = u"fact";
  int importance = 0;

  bool operator==(const Learned&) const = default;
};

// Lets GoogleTest print a Learned in failure messages. Each UTF-16 unit is narrowed to one char,
// so only ASCII text prints as written.
void PrintTo(const Learned& l, std::ostream* out) {
  *out << std::string(l.key.begin(), l.key.end()) << " | " << std::string(l.text.begin(), l.text.end()) << " | "
       << std::string(l.kind.begin(), l.kind.end()) << " | " << l.importance;
}

// A cap of 160 records plus the given starting records; the clock keeps its default.
MemoryStore::Options plain_options(std::vector<MemoryRecord> records = {}) {
  MemoryStore::Options options;
  options.cap = 160;
  options.records = std::move(records);
  return options;
}

// The records of the turn, with their source checked on the way.
std::vector<Learned> learned_from(const MemoryStore& store, std::u16string_view source_id) {
  std::vector<Learned> result;
  for (const MemoryRecord& r : store.records) {
    // Records of other turns, including seeded ones, are skipped.
    if (r.sourceId != source_id) continue;
    EXPECT_EQ(r.source, u"human");
    result.push_back({r.key, r.text, r.kind, r.importance});
  }
  return result;
}

// Each case learns from one text in an empty store and lists, in order, every record expected from
// it.
TEST(UtteranceLearning, LearningTable) {
  const std::u16string long_like = u"I love " + std::u16string(300, u'a');
  // 276 a's plus ". My" fill the 280 units, so the name sentence is cut before "name is Sam" and
  // nothing is learned.
  const std::u16string cut_before_name = std::u16string(276, u'a') + u". My name is Sam.";
  // Names score 5, homes and family 4, and work and preferences 3. Lead-ins such as "Correction:",
  // "Actually," and "Please remember that" are dropped from the text or key, and runs of blanks,
  // including a no-break space, collapse to one space. Questions, hypotheticals and the
  // curly-apostrophe sentence without a full stop yield nothing. Preference keys hold the
  // lowercased object; explicit and episode keys hold the lowercased words without the full stop.
  struct Case {
    std::u16string text;
    std::vector<Learned> learned;
  } cases[] = {
      {u"My name is Sam. I live in Leeds.",
       {{u"human:name", u"My name is Sam.", u"fact", 5}, {u"human:home", u"I live in Leeds.", u"fact", 4}}},
      {u"My   name\tis\u00a0Sam.", {{u"human:name", u"My name is Sam.", u"fact", 5}}},
      {u"I work as a baker.", {{u"human:work", u"I work as a baker.", u"fact", 3}}},
      {u"Correction: I moved to Paris.", {{u"human:home", u"I moved to Paris.", u"fact", 4}}},
      {u"Actually, my name is Samantha.", {{u"human:name", u"my name is Samantha.", u"fact", 5}}},
      {u"Do you like it? I love pizza.", {{u"preference:pizza", u"I love pizza.", u"fact", 3}}},
      {u"What if I told you my name is Bob", {}},
      {u"My name is Bob?", {}},
      {u"Imagine I live in Rome.", {}},
      {u"I don't like Mondays!!", {{u"preference:mondays", u"I don't like Mondays!!", u"fact", 3}}},
      {u"I really like green tea.", {{u"preference:green tea", u"I really like green tea.", u"fact", 3}}},
      {u"My dog's name is Rex.", {{u"human:dog", u"My dog's name is Rex.", u"fact", 4}}},
      {u"My son is sick.", {{u"human:son", u"My son is sick.", u"fact", 4}}},
      {u"MY DAUGHTER is Ann.", {{u"human:daughter", u"MY DAUGHTER is Ann.", u"fact", 4}}},
      {u"My dog\u2019s name is Rex", {}},
      {u"Please remember that my sister visits on Friday.",
       {{u"explicit:my sister visits on friday", u"Please remember that my sister visits on Friday.", u"episode", 4}}},
      {u"My grandmother died last year.",
       {{u"episode:my grandmother died last year", u"My grandmother died last year.", u"episode", 4}}},
      {u"Grandma died.", {}},
      {u"Hello there.", {}},
      // Only the first 280 units are learned from; a sentence cut there is learned in its cut form.
      {long_like, {{u"preference:" + std::u16string(273, u'a'), long_like.substr(0, 280), u"fact", 3}}},
      {cut_before_name, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    MemoryStore store(plain_options());
    // Every case uses the same turn id, t1, and source "text".
    store.learn_from_utterance(c.text, u"t1", u"text");
    EXPECT_EQ(learned_from(store, u"t1"), c.learned);
    // The store holds nothing beyond the learned records.
    EXPECT_EQ(store.records.size(), c.learned.size());
  }
}

TEST(UtteranceLearning, RecordsTakeTheClockAndEmptyFields) {
  MemoryStore::Options options = plain_options();
  options.clock = [] { return 1234.5; };
  MemoryStore store(std::move(options));
  // The "voice" source learns like "text".
  store.learn_from_utterance(u"My name is Sam.", u"t1", u"voice");
  ASSERT_EQ(store.records.size(), 1u);
  const MemoryRecord& r = store.records[0];
  EXPECT_EQ(r.at, 1234.5);
  EXPECT_EQ(r.sourceId, u"t1");
  // A learned record takes the clock time and the turn id, and its other identity fields stay
  // empty.
  EXPECT_TRUE(r.id.empty() && r.thread.empty() && r.intention.empty() && r.feeling.empty() && r.tags.empty());
  EXPECT_EQ(r.revision, 0);
}

// Three turns with different ids correct the name. After the third turn the original "My name is
// Sam." is gone, and only the two newest texts remain under human:name, oldest first.
TEST(UtteranceLearning, CorrectionsKeepTheNewestTwoVersions) {
  MemoryStore store(plain_options());
  const std::u16string turns[] = {u"My name is Sam.", u"Actually, my name is Samantha.", u"No, my name is Sally."};
  const std::vector<std::vector<std::u16string>> expected = {
      {u"My name is Sam."},
      {u"My name is Sam.", u"my name is Samantha."},
      {u"my name is Samantha.", u"my name is Sally."},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Turn ids t0, t1 and t2, built by offsetting the digit '0'.
    store.learn_from_utterance(turns[i], u"t" + std::u16string(1, char16_t(u'0' + i)), u"text");
    std::vector<std::u16string> texts;
    for (const MemoryRecord& r : store.records)
      if (r.key == u"human:name") texts.push_back(r.text);
    EXPECT_EQ(texts, expected[i]) << i;
  }
}

// A second call with the same turn id, t1, leaves the first call's name record, drops it, or
// replaces it, depending on its source and text.
TEST(UtteranceLearning, SourcesAndTurnVersions) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string source;
    std::vector<std::u16string> keys_of_t1;
  } cases[] = {
      {"chat changes nothing", u"I love pizza.", u"chat", {u"human:name"}},
      {"note changes nothing", u"Hello there.", u"note", {u"human:name"}},
      {"empty source changes nothing", u"Hello there.", u"", {u"human:name"}},
      {"source compared exactly", u"Hello there.", u"Text", {u"human:name"}},
      {"blanks change nothing", u" \t\u3000\n ", u"text", {u"human:name"}},
      {"a version without facts drops the earlier facts", u"Hello there.", u"voice", {}},
      {"a revision keeps only the revised fact", u"I love pizza.", u"voice_revision", {u"preference:pizza"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeded tea record belongs to turn t0, so no call for t1 may touch it.
    MemoryStore store(plain_options({memory(u"preference:tea", u"I like tea.")}));
    store.records[0].sourceId = u"t0";
    store.learn_from_utterance(u"My name is Sam.", u"t1", u"text");
    // The chat, note, empty and "Text" sources all leave t1's record, so the source is matched
    // case-sensitively. A text of blanks, including an ideographic space, leaves the record even
    // under "text".
    store.learn_from_utterance(c.text, u"t1", c.source);
    std::vector<std::u16string> keys;
    for (const Learned& l : learned_from(store, u"t1")) keys.push_back(l.key);
    EXPECT_EQ(keys, c.keys_of_t1);
    ASSERT_FALSE(store.records.empty());
    EXPECT_EQ(store.records[0].key, u"preference:tea");  // another turn's record stays, and first
  }
}

// Learning under an empty turn id does not remove the earlier observation, which has no id either.
// A second empty-id call with no facts keeps the pizza record.
TEST(UtteranceLearning, ATurnWithoutIdentityKeepsRecordsWithoutOne) {
  MemoryStore store(plain_options());
  store.remember_observation(u"The human waved.");
  store.learn_from_utterance(u"I love pizza.", u"", u"text");
  store.learn_from_utterance(u"Hello there.", u"", u"text");
  std::vector<std::u16string> keys;
  for (const MemoryRecord& r : store.records) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"world:the human waved", u"preference:pizza"}));
}

// Observations become world episodes of importance 2, stamped with the clock's time and no turn
// id. The key is world: plus the lowercased text with punctuation dropped and blanks collapsed, or
// world: plus the suffix when one is given; a record with the same key is replaced. Nothing is
// stored when the text, the quoted words, or the words after the "first thing you said" lead-in
// are blank. Stored text keeps its wrapping and is cut to 280 units.
TEST(RememberObservation, StoresWorldEpisodes) {
  const std::u16string long_text = std::u16string(300, u'B');
  struct Case {
    const char* name;
    // Each call is a text and an optional key suffix.
    std::vector<std::pair<std::u16string, std::optional<std::u16string>>> calls;
    std::vector<std::pair<std::u16string, std::u16string>> records;  // key, text
  } cases[] = {
      {"plain observation", {{u"The human  waved.", std::nullopt}}, {{u"world:the human waved", u"The human waved."}}},
      {"quotes around nothing", {{u"You said \"\"", std::nullopt}}, {}},
      {"quotes around blanks", {{u"You said \"  \"", std::nullopt}}, {}},
      {"first words that are nothing", {{u"The first thing you said to the human was:   ", std::nullopt}}, {}},
      {"blank text", {{u" \t ", std::nullopt}}, {}},
      {"quoted words keep the wrapping",
       {{u"You said \"Hello there!\"", std::nullopt}},
       {{u"world:you said hello there", u"You said \"Hello there!\""}}},
      {"first words keep the wrapping",
       {{u"The first thing you said to the human was: Woof!", std::nullopt}},
       {{u"world:the first thing you said to the human was woof",
         u"The first thing you said to the human was: Woof!"}}},
      {"a suffix keeps one record",
       {{u"We left the camp.", u"game:trip"}, {u"We reached the sea.", u"game:trip"}},
       {{u"world:game:trip", u"We reached the sea."}}},
      {"the same text replaces its record",
       {{u"The human waved.", std::nullopt}, {u"The  human waved.", std::nullopt}},
       {{u"world:the human waved", u"The human waved."}}},
      {"a long text is cut",
       {{long_text, std::nullopt}},
       {{u"world:" + std::u16string(280, u'b'), long_text.substr(0, 280)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore::Options options = plain_options();
    options.clock = [] { return 7.0; };
    MemoryStore store(std::move(options));
    // A present suffix selects the two-argument call.
    for (const auto& [text, suffix] : c.calls) {
      if (suffix) {
        store.remember_observation(text, *suffix);
      } else {
        store.remember_observation(text);
      }
    }
    std::vector<std::pair<std::u16string, std::u16string>> records;
    for (const MemoryRecord& r : store.records) {
      records.emplace_back(r.key, r.text);
      EXPECT_EQ(r.kind, u"episode");
      EXPECT_EQ(r.source, u"world");
      EXPECT_EQ(r.importance, 2);
      EXPECT_EQ(r.at, 7.0);
      EXPECT_TRUE(r.sourceId.empty());
    }
    EXPECT_EQ(records, c.records);
  }
}

}  // namespace
}  // namespace pimlet
