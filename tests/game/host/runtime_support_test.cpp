/*
 * Checks the host helpers that read JSON and text, one behaviour per test. The helpers read typed
 * members with fallbacks, collect a snapshot's nearby actors, run cached regex rule tests on
 * UTF-16 text, keep named emotion values, and map reply voices to speech options and entity
 * summaries. Each test builds its JSON or value list in place and compares the results with
 * literal expectations. The tests share no state except the rule-test cache, which the second
 * round of RuleTests reads back.
 */
#include "game/host/runtime_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// Each reader accepts only its own JSON type. A text "3" or a boolean is no number, 1 is no flag,
// and a missing key or a non-object container gives back the fallback.
TEST(RuntimeSupport, TypedMembers) {
  const Json object = {{"n", 3}, {"u", 4u}, {"f", 2.5}, {"s", "3"}, {"b", true}, {"one", 1}, {"o", {{"a", 1}}}};
  const struct {
    const char* key;
    double number;
  } numbers[] = {{"n", 3}, {"u", 4}, {"f", 2.5}, {"s", -1}, {"b", -1}, {"missing", -1}};
  // The unsigned 4u still reads as a number, and -1 marks each case where the fallback must come
  // back.
  for (const auto& c : numbers) EXPECT_EQ(field_number(object, c.key, -1), c.number) << c.key;
  // The text "0" does not index an array, because only object members are looked up.
  EXPECT_EQ(field_number(Json::array({1}), "0", -1), -1);
  EXPECT_EQ(field_text(object, "s", "x"), "3");
  EXPECT_EQ(field_text(object, "n", "x"), "x");
  EXPECT_TRUE(field_flag(object, "b"));
  EXPECT_FALSE(field_flag(object, "one"));
  EXPECT_FALSE(field_flag(Json("b"), "b"));
  // A null container pointer yields null, and so does a member that exists but is not an object.
  EXPECT_EQ(field_object(nullptr, "player"), nullptr);
  EXPECT_EQ(field_object(&object, "n"), nullptr);
  ASSERT_NE(field_object(&object, "o"), nullptr);

  // The nearby list mixes a number, a string, null and two objects. Only the objects are kept, in
  // their order, so index 1 is "b".
  const Json snapshot = {{"actors", {{"nearby", {1, "wolf", {{"id", "a"}}, nullptr, {{"id", "b"}}}}}}};
  const auto actors = nearby_actors(snapshot);
  ASSERT_EQ(actors.size(), 2u);
  EXPECT_EQ((*actors[1])["id"], "b");
  // Any break along actors.nearby gives an empty list instead of an error. That covers a missing
  // member, a wrong type or a root that is not an object.
  for (const Json& odd : {Json::object(), Json{{"actors", 5}}, Json{{"actors", {{"nearby", "x"}}}}, Json(3)}) {
    EXPECT_TRUE(nearby_actors(odd).empty()) << odd.dump();
  }
}

// The cases show "[a-z]" finding "ABC", "$" refusing a trailing newline, "\s" taking the
// ideographic space U+3000, and "\b" bounding "SIT" inside a sentence.
TEST(RuntimeSupport, RuleTests) {
  const struct {
    const char* pattern;
    std::u16string text;
    bool matches;
  } cases[] = {
      {"[a-z]", u"ABC", true},
      {"go$", u"go", true},
      {"go$", u"go\n", false},
      {"^a[\\s]b$", u"a\u3000b", true},
      {"\\bsit\\b", u"please SIT down", true},
      {"x", u"", false},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads the cache
    // The fresh compile and the cached one must give the same answer for every pattern.
    for (const auto& c : cases) EXPECT_EQ(rule_test(c.pattern, c.text), c.matches) << c.pattern;
  }
  // A pattern that fails to compile throws std::runtime_error each time it is used.
  EXPECT_THROW(rule_test("(", u"x"), std::runtime_error);
  EXPECT_THROW(rule_test("(", u"x"), std::runtime_error);  // not cached
}

// set_value replaces a name already present and keeps its first position, and value_of gives NaN
// for an absent name. After the raw push_back repeats "fear", the JSON keeps fear in first-seen
// order but carries the later 0.9.
TEST(RuntimeSupport, EmotionListsAndVoices) {
  std::vector<NamedValue> values;
  EXPECT_EQ(named_values_json(values), Json::object());
  EXPECT_TRUE(std::isnan(value_of(values, u"joy")));
  set_value(values, u"joy", 0.5);
  set_value(values, u"fear", 0.2);
  set_value(values, u"joy", 0.7);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(value_of(values, u"joy"), 0.7);
  values.push_back({u"fear", 0.9});
  EXPECT_EQ(named_values_json(values).dump(), R"({"joy":0.7,"fear":0.9})");

  // A member of the wrong type is dropped, so the numeric emotion becomes empty. A voice that is
  // not an object falls back to neutral with no emotion or intensity.
  EXPECT_EQ(voice_from_json(Json{{"style", "happy"}, {"emotion", 3}, {"intensity", 0.4}}),
            (ReplyVoice{u"happy", std::nullopt, 0.4}));
  EXPECT_EQ(voice_from_json(Json("happy")), (ReplyVoice{u"neutral", std::nullopt, std::nullopt}));
  EXPECT_EQ(quiet_voice(), (ReplyVoice{u"quiet", u"sad", 0.9}));

  const struct {
    ReplyVoice voice;
    const char* mood;
    std::optional<std::string> emotion;
    std::optional<double> intensity;
  } options[] = {
      {quiet_voice(), "quiet", "sad", 0.9},
      {ReplyVoice{u"happy", std::nullopt, std::nullopt}, "happy", std::nullopt, std::nullopt},
      {ReplyVoice{u"caf\u00e9", u"\u00e9lan", 0.0}, "caf\xc3\xa9", "\xc3\xa9lan", 0.0},
      {ReplyVoice{}, "", std::nullopt, std::nullopt},
  };
  // Mood and emotion come out as UTF-8, so U+00E9 becomes its two-byte form. An intensity of 0.0
  // stays present, and none of these voices yields a seed.
  for (const auto& c : options) {
    const auto made = speech_options_from_voice(c.voice);
    EXPECT_EQ(made.mood, c.mood);
    EXPECT_EQ(made.emotion, c.emotion);
    EXPECT_EQ(made.intensity, c.intensity);
    EXPECT_FALSE(made.seed.has_value());
  }
}

TEST(RuntimeSupport, EntitySummary) {
  // A null entity summarises to JSON null.
  EXPECT_TRUE(entity_summary(nullptr).is_null());
  const Json full = {{"name", "Wolf"}, {"id", "w1"}, {"distance", 4.5}, {"position", {1, 2}}, {"kind", "animal"}};
  // The summary writes its keys in the order distance, id, kind, name, position, whatever order
  // the input used.
  EXPECT_EQ(entity_summary(&full).dump(),
            R"({"distance":4.5,"id":"w1","kind":"animal","name":"Wolf","position":[1,2]})");
  const Json text_distance = {{"id", "w1"}, {"distance", "near"}};
  // A non-numeric distance and a missing position are left out, while a missing name or kind
  // becomes an empty string.
  EXPECT_EQ(entity_summary(&text_distance).dump(), R"({"id":"w1","kind":"","name":""})");
}

}  // namespace
}  // namespace pimlet::game
