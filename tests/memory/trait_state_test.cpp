/*
 * Tests the trait state helpers: read_trait_state, which brings any stored JSON value into schema
 * version 3; write_trait_state, which makes a fresh state; soft_rails and trait_values, which read
 * settings and trait tables; and the evidence cursor functions. Stored values are given as JSON
 * text or built objects, and the results are compared with exact JSON, including member order and
 * whether a number is stored as an integer or a float.
 */
#include "memory/trait_state.h"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

Json parse(const std::string& text) { return parse_json<Json>(text); }

// Parses the stored text and reads it with the default settings unless other settings are given.
TraitState read(const std::string& stored, const Json& settings = default_trait_settings) {
  const Json value = parse(stored);
  return read_trait_state(&value, settings);
}

// ordered_json keeps insertion order, so this returns member names in the order they were written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Table traits come first in a fixed order with their default values, and stored values replace
// the defaults (fireAversion 0.3). Names not in the table, such as curiosity, are appended after
// them.
TEST(TraitValues, TableOrderThenExtraNames) {
  const auto values = trait_values(parse(R"({"traits":{"fireAversion":0.3,"curiosity":0.9}})"));
  const std::vector<std::pair<std::string, double>> want = {
      {"dogInstinctShame", 0.72}, {"privatePraiseComfort", 0.18}, {"publicHumiliationSensitivity", 0.78},
      {"playerAttachment", 0.56}, {"fireAversion", 0.3},          {"commandResentment", 0.48},
      {"curiosity", 0.9}};
  EXPECT_EQ(values, want);
}

TEST(SoftRailsRead, DefaultsAndHostileValues) {
  struct Case {
    const char* settings;
    bool enabled;
    double max, min, zone;
  };
  // A text "false" is ignored, so enabled stays true. Max 2 and min −1 are clamped to 1 and 0, and
  // zone 0 is raised to 0.01. The text "0.9" is read as a number and a null min becomes 0, while a
  // text "x" falls back to 0.25. An array in place of the object gives all defaults.
  const Case cases[] = {
      {R"({})", true, 0.95, 0.05, 0.25},
      {R"({"softRails":{"enabled":"false","max":2,"min":-1,"zone":0}})", true, 1, 0, 0.01},
      {R"({"softRails":{"enabled":false,"max":"0.9","min":null,"zone":"x"}})", false, 0.9, 0, 0.25},
      {R"({"softRails":[1,2]})", true, 0.95, 0.05, 0.25},
  };
  for (const Case& c : cases) {
    const SoftRails rails = soft_rails(parse(c.settings));
    EXPECT_EQ(rails.enabled, c.enabled) << c.settings;
    EXPECT_EQ(rails.max, c.max) << c.settings;
    EXPECT_EQ(rails.min, c.min) << c.settings;
    EXPECT_EQ(rails.zone, c.zone) << c.settings;
  }
}

// A fresh state writes integers, so schemaVersion, version and throughAt dump without a decimal
// point.
TEST(FreshTraitState, KeysInFileOrderWithIntegers) {
  const TraitState state = write_trait_state(default_trait_settings);
  EXPECT_EQ(keys(state),
            (std::vector<std::string>{"schemaVersion", "version", "currentBlock", "traits", "traitsAtLastBlockChange",
                                      "traitExtremaSinceBlockChange", "momentum", "history", "lastReflectedAt",
                                      "lastStalenessNudgeAt", "stalenessNudgeFailureCount", "nextReflectionEligibleAt",
                                      "memoryCountAtLastReflection", "evidenceCursor"}));
  const std::string dumped = state.dump();
  EXPECT_NE(dumped.find(R"("schemaVersion":3,"version":1,)"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("evidenceCursor":{"throughAt":0,"idsAtThroughAt":[]})"), std::string::npos) << dumped;
  EXPECT_EQ(state["traits"]["playerAttachment"], 0.08);
  EXPECT_EQ(state["traitExtremaSinceBlockChange"]["fireAversion"], parse(R"({"min":0.24,"max":0.24})"));
  EXPECT_EQ(current_block_text(state).size(), 292u);

  // Rereading stores version and throughAt as floats (1.0, 0.0), while schemaVersion stays the
  // integer 3.
  const std::string reread = read_trait_state(&state, default_trait_settings).dump();
  EXPECT_NE(reread.find(R"("schemaVersion":3,"version":1.0,)"), std::string::npos) << reread;
  EXPECT_NE(reread.find(R"("throughAt":0.0,)"), std::string::npos) << reread;
}

TEST(StoredTraitState, TraitsMomentumAndHistory) {
  const TraitState state =
      read(R"({"schemaVersion":3,"traits":{"playerAttachment":1.2,"fireAversion":"0.99","commandResentment":0.01,)"
           R"("curiosity":0.5,"dogInstinctShame":"abc"},)"
           R"("momentum":{"playerAttachment":0.00005,"fireAversion":-2,"curiosity":0.3,"commandResentment":"x"}})");
  // Traits are clamped to the default rails of 0.05 to 0.95: 1.2 and "0.99" become 0.95 and 0.01
  // becomes 0.05. "abc" falls back to the 0.72 default, and curiosity, which is not a table trait,
  // is dropped.
  EXPECT_EQ(state["traits"], parse(R"({"dogInstinctShame":0.72,"privatePraiseComfort":0.18,)"
                                   R"("publicHumiliationSensitivity":0.78,"playerAttachment":0.95,)"
                                   R"("fireAversion":0.95,"commandResentment":0.05})"));
  // Of the momentum values, only fireAversion survives, clamped from −2 to −1; the tiny 0.00005,
  // the non-table curiosity and the text "x" are all dropped.
  EXPECT_EQ(state["momentum"], parse(R"({"fireAversion":-1})"));

  Json history = Json::array();
  // Thirty records with createdAt i × 10, except index 2 which holds 9999; only the last 25 are
  // kept, so index 5 (50) comes first.
  for (int i = 0; i < 30; ++i) history.push_back(Json{{"createdAt", i == 2 ? 9999 : i * 10}});
  Json stored = Json{{"schemaVersion", 2}, {"history", history}, {"lastReflectedAt", 200}};
  TraitState old = read_trait_state(&stored, default_trait_settings);
  ASSERT_EQ(old["history"].size(), 25u);
  EXPECT_EQ(old["history"][0]["createdAt"], 50);
  // The dropped record's 9999 does not count; the newest kept record is 290.
  EXPECT_EQ(old["evidenceCursor"], parse(R"({"throughAt":290.0,"idsAtThroughAt":[],"inclusiveThroughAt":true})"));
  // A schema-2 cursor takes the later of lastReflectedAt and the newest kept createdAt: 290 beats
  // 200, and 500 beats 290.
  stored["lastReflectedAt"] = 500;
  old = read_trait_state(&stored, default_trait_settings);
  EXPECT_EQ(old["evidenceCursor"]["throughAt"], 500.0);
}

// With rails disabled, 0.99 is not clamped to 0.95.
TEST(StoredTraitState, RailsOffKeepExtremes) {
  const Json settings = parse(R"({"softRails":{"enabled":false}})");
  const TraitState state = read(R"({"traits":{"fireAversion":0.99}})", settings);
  EXPECT_EQ(state["traits"]["fireAversion"], 0.99);
}

TEST(StoredTraitState, GenerationsAndMigrations) {
  const std::string fresh_block = write_trait_state(default_trait_settings)["currentBlock"];
  struct Case {
    const char* stored;
    bool sets_aside;
    bool headroom_mark;
    bool inclusive;
  };
  // Per these cases, a nonblank block is set aside, and the fresh block put in its place, when
  // schemaVersion is missing, 0, negative, a non-numeric text, 1e300 or 1. A text "3" or 3.9
  // counts as version 3: nothing is marked and the cursor gets no inclusive flag. A null or an
  // array reads as an empty old state.
  const Case cases[] = {
      {R"({"currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":1,"currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":1,"currentBlock":"  "})", false, true, true},
      {R"({"schemaVersion":2,"currentBlock":"old self"})", false, true, true},
      {R"({"schemaVersion":2,"emotionHeadroomMigration":true})", false, false, true},
      {R"({"schemaVersion":"3","currentBlock":"old self"})", false, false, false},
      {R"({"schemaVersion":0,"currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":-5,"currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":"three","currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":1e300,"currentBlock":"old self"})", true, true, true},
      {R"({"schemaVersion":3.9,"currentBlock":"old self"})", false, false, false},
      {"null", false, true, true},
      {"[1,2]", false, true, true},
  };
  for (const Case& c : cases) {
    const TraitState state = read(c.stored);
    EXPECT_EQ(state["schemaVersion"], 3) << c.stored;
    EXPECT_TRUE(state["schemaVersion"].is_number_integer()) << c.stored;
    EXPECT_EQ(state.contains("preAuthorityBlock"), c.sets_aside) << c.stored;
    EXPECT_EQ(state.contains("needsReconciliation"), c.sets_aside) << c.stored;
    if (c.sets_aside) {
      EXPECT_EQ(state["preAuthorityBlock"], "old self");
      EXPECT_EQ(state["currentBlock"], fresh_block);
    }
    EXPECT_EQ(state.contains("needsEmotionHeadroomMigration"), c.headroom_mark) << c.stored;
    EXPECT_EQ(state["evidenceCursor"].contains("inclusiveThroughAt"), c.inclusive) << c.stored;
  }
  EXPECT_EQ(read(R"({"schemaVersion":2,"currentBlock":"old self"})")["currentBlock"], "old self");
}

TEST(StoredTraitState, VersionsBlocksAndCounters) {
  struct Case {
    const char* stored;
    const char* key;
    Json want;
  };
  // version is floored (2.7 becomes 2), and 0 or NaN becomes 1. Counts are floored too ("2.9"
  // becomes 2) and made non-negative. A single-element array converts to its element, and a number
  // block turns into text. retryAt is passed through unchanged.
  const Case cases[] = {
      {R"({"version":2.7})", "version", 2.0},
      {R"({"version":0})", "version", 1.0},
      {R"({"version":"NaN"})", "version", 1.0},
      {R"({"version":1e308})", "version", 1e308},
      {R"({"stalenessNudgeFailureCount":"2.9"})", "stalenessNudgeFailureCount", 2.0},
      {R"({"stalenessNudgeFailureCount":-0.5})", "stalenessNudgeFailureCount", 0.0},
      {R"({"lastReflectedAt":"-Infinity"})", "lastReflectedAt", 0.0},
      {R"({"memoryCountAtLastReflection":[12]})", "memoryCountAtLastReflection", 12.0},
      {R"({"schemaVersion":3,"currentBlock":7})", "currentBlock", "7"},
      {R"({"activeMs":42,"retryAt":"x"})", "retryAt", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.stored)[c.key], c.want) << c.stored;

  const std::u16string long_block(1000, u'b');
  Json stored = Json{{"schemaVersion", 3}, {"currentBlock", std::string(1000, 'b')}};
  // A block of 1000 UTF-16 units is cut to its first 950.
  EXPECT_EQ(current_block_text(read_trait_state(&stored, default_trait_settings)), long_block.substr(0, 950));
  // A cut through a surrogate pair leaves U+FFFD.
  stored["currentBlock"] = std::string(949, 'a') + "\xF0\x9F\x90\xB6";
  EXPECT_EQ(read_trait_state(&stored, default_trait_settings)["currentBlock"], std::string(949, 'a') + "\xEF\xBF\xBD");
}

TEST(StoredTraitState, DefianceTest) {
  const Json enabled = parse(R"({"defiance":{"enabled":true}})");
  struct Case {
    const Json* settings;
    bool was_active;
    double attachment, resentment;
    bool want;
  };
  // Defiance stays off when the setting is off. When enabled it starts at attachment 0.15 with
  // resentment 0.8 but not at 0.25. An active state persists at 0.25 / 0.7 but ends when
  // attachment rises to 0.3 or resentment drops to 0.6.
  const Case cases[] = {
      {&default_trait_settings, true, 0.1, 0.9, false},
      {&enabled, false, 0.15, 0.8, true},
      {&enabled, false, 0.25, 0.8, false},
      {&enabled, true, 0.25, 0.7, true},
      {&enabled, true, 0.3, 0.7, false},
      {&enabled, true, 0.25, 0.6, false},
  };
  for (const Case& c : cases) {
    Json stored = Json{{"traits", {{"playerAttachment", c.attachment}, {"commandResentment", c.resentment}}},
                       {"defianceActive", c.was_active}};
    EXPECT_EQ(read_trait_state(&stored, *c.settings)["defianceActive"], c.want)
        << c.was_active << " " << c.attachment << " " << c.resentment;
  }
}

TEST(EvidenceCursor, NewerThanTheCursor) {
  const Json cursor = parse(R"({"throughAt":100,"idsAtThroughAt":["a"]})");
  const Json inclusive = parse(R"({"throughAt":100,"idsAtThroughAt":["a"],"inclusiveThroughAt":true})");
  struct Case {
    EvidenceStamp item;
    const Json* cursor;
    bool want;
  };
  // An item is new if it is later than throughAt, or at the same time with an id not yet listed.
  // Ids are trimmed before comparing, including no-break spaces, and a blank id is never new. With
  // the inclusive flag, an equal time already counts as covered. A NaN time is never new, and a
  // null cursor takes everything.
  const Case cases[] = {
      {{u"a", 100}, &cursor, false},
      {{u" a\u00a0", 100}, &cursor, false},
      {{u"b", 100}, &cursor, true},
      {{u"b", 99}, &cursor, false},
      {{u"b", 101}, &cursor, true},
      {{u"  ", 100}, &cursor, false},
      {{u"b", 100}, &inclusive, false},
      {{u"b", 101}, &inclusive, true},
      {{u"b", std::numeric_limits<double>::quiet_NaN()}, &cursor, false},
      {{u"b", 0}, nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evidence_after_cursor(c.item, c.cursor), c.want) << c.item.at;
  }
}

TEST(EvidenceCursor, AdvanceAndNormalise) {
  const Json cursor = parse(R"({"throughAt":100,"idsAtThroughAt":["a"]})");
  // Items at the cursor time add their ids. A later time starts a new id list at the newest time,
  // with duplicates removed. Older items change nothing, and advancing drops the inclusive flag.
  EXPECT_EQ(advance_evidence_cursor({{u"b", 100}}, &cursor),
            parse(R"({"throughAt":100.0,"idsAtThroughAt":["a","b"]})"));
  EXPECT_EQ(advance_evidence_cursor({{u"b", 100}, {u"c", 150}, {u"d", 150}, {u"c", 150}}, &cursor),
            parse(R"({"throughAt":150.0,"idsAtThroughAt":["c","d"]})"));
  EXPECT_EQ(advance_evidence_cursor({{u"a", 100}, {u"z", 50}}, &cursor),
            parse(R"({"throughAt":100.0,"idsAtThroughAt":["a"]})"));
  const Json inclusive = parse(R"({"throughAt":100,"idsAtThroughAt":[],"inclusiveThroughAt":true})");
  EXPECT_EQ(advance_evidence_cursor({{u"n", 120}}, &inclusive), parse(R"({"throughAt":120.0,"idsAtThroughAt":["n"]})"));

  // "-4" is clamped to 0. Ids are made into text and trimmed, with empties, null and repeats
  // dropped (" x " and "x" become one "x"), and an object becomes "[object Object]".
  const Json messy = parse(R"({"throughAt":"-4","idsAtThroughAt":[5," x ","","x",null,{}]})");
  EXPECT_EQ(normalise_evidence_cursor(&messy, 9, false),
            parse(R"({"throughAt":0.0,"idsAtThroughAt":["5","x","[object Object]"]})"));
  // With wrong types, throughAt falls back to the second argument (9), ids that are not an array
  // become empty, and a text "true" drops the inclusive flag.
  const Json wrong = parse(R"({"throughAt":{},"idsAtThroughAt":"a","inclusiveThroughAt":"true"})");
  EXPECT_EQ(normalise_evidence_cursor(&wrong, 9, false), parse(R"({"throughAt":9.0,"idsAtThroughAt":[]})"));
}

// Random stored states of mixed kinds: reading a read state gives the same object again.
TEST(StoredTraitState, ReadingIsIdempotent) {
  // The fixed seed makes the 400 rounds the same on every run, so a failure can be reproduced from
  // the dumped input.
  std::mt19937 random(34);
  const std::vector<Json> values = {nullptr,
                                    true,
                                    false,
                                    0,
                                    -3,
                                    0.5,
                                    1.5,
                                    1e300,
                                    -1e300,
                                    "",
                                    " 0.7 ",
                                    "abc",
                                    "0x10",
                                    "Infinity",
                                    "2",
                                    Json::array(),
                                    Json::array({1}),
                                    Json::array({"0.3", 2}),
                                    Json::object(),
                                    parse(R"({"min":0.1,"max":"0.9"})"),
                                    "old block"};
  const char* members[] = {"schemaVersion",
                           "version",
                           "currentBlock",
                           "traitsAtLastBlockChange",
                           "lastReflectedAt",
                           "stalenessNudgeFailureCount",
                           "memoryCountAtLastReflection",
                           "defianceActive",
                           "emotionHeadroomMigration",
                           "activeMs",
                           "evidenceCursor",
                           "history"};
  const char* traits[] = {"playerAttachment", "fireAversion", "commandResentment", "curiosity"};
  const Json settings[] = {default_trait_settings, parse(R"({"defiance":{"enabled":true},"softRails":{"zone":0}})")};
  const auto pick = [&] { return values[random() % values.size()]; };
  for (int round = 0; round < 400; ++round) {
    Json stored = Json::object();
    for (const char* name : members) {
      // Each member is present about half the time, and each trait object is left out a third of
      // the time, so both missing and malformed values are covered.
      if (random() % 2) stored[name] = pick();
    }
    for (const char* part : {"traits", "momentum", "traitExtremaSinceBlockChange"}) {
      if (random() % 3 == 0) continue;
      Json object = Json::object();
      for (const char* trait : traits) {
        if (random() % 2) object[trait] = pick();
      }
      stored[part] = object;
    }
    // Settings alternate each round, and the second set turns on defiance with a zone of 0 that is
    // raised to its minimum.
    const Json& chosen = settings[round % 2];
    const TraitState once = read_trait_state(&stored, chosen);
    const TraitState twice = read_trait_state(&once, chosen);
    ASSERT_EQ(twice, once) << stored.dump();
    // Comparing the dumps as well catches differences that value equality ignores, such as key
    // order or integer versus float.
    ASSERT_EQ(twice.dump(), once.dump()) << stored.dump();
  }
}

}  // namespace
}  // namespace pimlet
