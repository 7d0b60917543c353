/*
 * Tests the nine-emotion level list. This covers normalizing any input to the fixed names,
 * defaults and 0 to 1 range, converting it to and from an emotion state, applying capped steps,
 * writing JSON and describing the mood in words. Most checks start from clamp_emotions({}), whose
 * defaults the expected numbers are built on.
 */
#include "memory/emotions/emotion_levels.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pimlet {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default levels: fear 0.28, irritation 0.34, pride 0.75, curiosity 0.72, playfulness 0.12,
// sadness 0, affection 0.04, awe 0.12, trust 0.08.
NamedLevels defaults() { return clamp_emotions({}); }

// Replaces the level of every entry whose name matches. Changes naming no entry are ignored.
NamedLevels with(NamedLevels levels, const NamedLevels& changes) {
  for (const auto& change : changes) {
    for (auto& entry : levels) {
      if (entry.name == change.name) entry.level = change.level;
    }
  }
  return levels;
}

NamedLevels all_at(double level) {
  NamedLevels levels = defaults();
  for (auto& entry : levels) entry.level = level;
  return levels;
}

TEST(EmotionLevels, ClampGivesNineNamesInOrder) {
  // An unknown name is dropped, 7 is clamped to 1 and the result is always the nine names in fixed
  // order.
  const NamedLevels list = clamp_emotions({{u"other", 0.5}, {u"trust", 0.3}, {u"fear", 7}});
  const std::vector<std::u16string> names = {u"fear",    u"irritation", u"pride", u"curiosity", u"playfulness",
                                             u"sadness", u"affection",  u"awe",   u"trust"};
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list[i].name, names[i]);
  EXPECT_EQ(list[0].level, 1);
  EXPECT_EQ(list[8].level, 0.3);
}

TEST(EmotionLevels, ClampLevels) {
  struct Case {
    NamedLevels input;
    std::u16string name;
    double expected;
  };
  // Non-finite input falls back to the default rather than being clamped. The first entry of a
  // name wins, and names are case-sensitive.
  const std::vector<Case> cases = {
      {{}, u"fear", 0.28},
      {{}, u"trust", 0.08},
      {{{u"pride", 1.7}}, u"pride", 1},
      {{{u"pride", -0.3}}, u"pride", 0},
      {{{u"fear", kNaN}}, u"fear", 0.28},
      {{{u"fear", kInf}}, u"fear", 0.28},
      {{{u"fear", -kInf}}, u"fear", 0.28},
      {{{u"fear", 0.5}}, u"trust", 0.08},
      {{{u"awe", 0.4}, {u"awe", 0.9}}, u"awe", 0.4},
      {{{u"Awe", 0.9}}, u"awe", 0.12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_named_value(clamp_emotions(c.input), c.name), c.expected)
        << std::string(c.name.begin(), c.name.end());
  }
}

TEST(EmotionLevels, StateFromList) {
  // An empty list gives the defaults, and an unusable value falls back to its default instead of
  // being clamped.
  const EmotionState empty = emotion_state_from_list({});
  EXPECT_EQ(empty.fear, 0.28);
  EXPECT_EQ(empty.sadness, 0);
  EXPECT_EQ(empty.trust, 0.08);
  const EmotionState some = emotion_state_from_list({{u"fear", 7}, {u"awe", kNaN}, {u"trust", -2}});
  EXPECT_EQ(some.fear, 1);
  EXPECT_EQ(some.awe, 0.12);
  EXPECT_EQ(some.trust, 0);
  // Only the first entry of a name counts, even when it is unusable; other spellings are other names.
  const EmotionState first = make_emotion_state({{u"fear", kNaN}, {u"fear", 0.5}, {u"Pride", 0.1}, {u"awe", 0.3}});
  EXPECT_EQ(first.fear, 0.28);
  EXPECT_EQ(first.pride, 0.75);
  EXPECT_EQ(first.awe, 0.3);
  const NamedLevels round_trip = emotion_state_list(emotion_state_from_list({{u"curiosity", 0.5}}));
  EXPECT_EQ(emotion_levels_json(round_trip),
            u"{\"fear\":0.28,\"irritation\":0.34,\"pride\":0.75,\"curiosity\":0.5,\"playfulness\":0.12,\"sadness\":0,"
            u"\"affection\":0.04,\"awe\":0.12,\"trust\":0.08}");
}

TEST(EmotionLevels, NamedValuesToJson) {
  // A later duplicate overwrites an earlier one and keys come out sorted. nlohmann writes the
  // double 1 as "1.0".
  EXPECT_EQ(named_values_to_json({}).dump(), "{}");
  EXPECT_EQ(named_values_to_json({{u"trust", 0.5}, {u"awe", 0.25}, {u"trust", 1}}).dump(),
            "{\"awe\":0.25,\"trust\":1.0}");
}

TEST(EmotionLevels, ApplySteps) {
  struct Case {
    NamedLevels start;
    NamedLevels deltas;
    std::u16string name;
    double expected;
  };
  // Emotion steps are capped at ±0.25, so 0.28 + 0.25 = 0.53. Trust steps are capped at ±0.025, so
  // 0.08 − 0.025 = 0.055. Results are clamped to 0 to 1, and a non-finite step leaves the level as
  // it was.
  const std::vector<Case> cases = {
      {defaults(), {{u"fear", 0.6}}, u"fear", 0.53},
      {defaults(), {{u"fear", -0.1}}, u"fear", 0.28 - 0.1},
      {defaults(), {{u"trust", -0.4}}, u"trust", 0.055},
      {defaults(), {{u"trust", 0.01}}, u"trust", 0.08 + 0.01},
      {with(defaults(), {{u"pride", 0.9}}), {{u"pride", 0.2}}, u"pride", 1},
      {defaults(), {{u"sadness", -0.2}}, u"sadness", 0},
      {defaults(), {{u"fear", kNaN}}, u"fear", 0.28},
      {defaults(), {{u"fear", kInf}}, u"fear", 0.28},
  };
  for (const auto& c : cases) {
    NamedLevels levels = c.start;
    apply_emotion_steps(levels, c.deltas);
    EXPECT_DOUBLE_EQ(*find_named_value(levels, c.name), c.expected) << std::string(c.name.begin(), c.name.end());
  }
  NamedLevels levels = defaults();
  // Unknown or wrongly cased names leave every level untouched.
  apply_emotion_steps(levels, {{u"joy", 0.5}, {u"Fear", 0.5}});
  EXPECT_EQ(emotion_levels_json(levels), emotion_levels_json(defaults()));
}

TEST(EmotionLevels, Describe) {
  struct Case {
    NamedLevels levels;
    std::u16string expected;
  };
  // Trust of at least 0.5 (0.49 is not enough) turns the pride word into a confidence word. If
  // every level is below 0.2, and for an empty list, the mood is "level and calm". Word strength
  // grows with the level, and at most four emotions are named.
  const std::vector<Case> cases = {
      {defaults(), u"proud and curious, a little irritated and wary"},
      {with(defaults(), {{u"trust", 0.5}}), u"confident and curious, a little irritated and wary"},
      {with(defaults(), {{u"trust", 0.49}}), u"proud and curious, a little irritated and wary"},
      {with(all_at(0), {{u"pride", 0.98}, {u"trust", 0.6}}), u"brimming with confidence"},
      {with(all_at(0), {{u"pride", 0.95}, {u"trust", 0.6}}), u"very confident"},
      {with(all_at(0), {{u"pride", 0.98}}), u"ablaze with pride"},
      {with(all_at(0), {{u"pride", 0.8}, {u"curiosity", 0.7}, {u"playfulness", 0.65}}), u"proud, curious, and playful"},
      {all_at(0.19), u"level and calm"},
      {{}, u"level and calm"},
      {with(all_at(0), {{u"fear", 0.5}, {u"sadness", 0.45}}), u"mildly wary and downcast"},
      {with(all_at(0), {{u"irritation", 1}, {u"fear", 0.91}, {u"awe", 0.2}}), u"furious, frightened, a little awed"},
      // Five equal levels: the cut to four keeps fear, irritation, pride, curiosity (name order); their
      // words follow the word table (pride, curiosity, fear, irritation).
      {with(all_at(0), {{u"fear", 0.3}, {u"irritation", 0.3}, {u"pride", 0.3}, {u"curiosity", 0.3}, {u"awe", 0.3}}),
       u"a little proud, curious, wary, and irritated"},
      {with(all_at(0), {{u"fear", kNaN}, {u"awe", 0.7}}), u"awed"},
      // Trust is never described, even when high.
      {with(all_at(0), {{u"trust", 1}}), u"level and calm"},
      // The rewrite touches the pride words only.
      {with(all_at(0), {{u"pride", 0.7}, {u"trust", 0.9}, {u"affection", 0.92}}), u"openly affectionate, confident"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_emotions(c.levels), c.expected);
}

TEST(EmotionLevels, JoinWithAnd) {
  // A list of three or more uses a comma before "and".
  EXPECT_EQ(join_with_and({}), u"");
  EXPECT_EQ(join_with_and({u"pride"}), u"pride");
  EXPECT_EQ(join_with_and({u"pride", u"hope"}), u"pride and hope");
  EXPECT_EQ(join_with_and({u"pride", u"hope", u"awe"}), u"pride, hope, and awe");
  EXPECT_EQ(join_with_and({u"a", u"b", u"c", u"d"}), u"a, b, c, and d");
}

TEST(EmotionLevels, Json) {
  EXPECT_EQ(emotion_levels_json(defaults()),
            u"{\"fear\":0.28,\"irritation\":0.34,\"pride\":0.75,\"curiosity\":0.72,\"playfulness\":0.12,\"sadness\":0,"
            u"\"affection\":0.04,\"awe\":0.12,\"trust\":0.08}");
  EXPECT_EQ(emotion_levels_json({}), u"{}");
  // Quotes and backslashes are escaped, non-finite values become null, −0 becomes 0 and 1e21 is
  // written as 1e+21.
  EXPECT_EQ(emotion_levels_json({{u"a\"b\\c", kInf}, {u"x", -kInf}, {u"y", kNaN}, {u"z", -0.0}, {u"w", 1e21}}),
            u"{\"a\\\"b\\\\c\":null,\"x\":null,\"y\":null,\"z\":0,\"w\":1e+21}");
}

TEST(EmotionLevels, NormalizeName) {
  // Normalizing trims whitespace, including a no-break space and a newline, folds case and maps
  // synonyms onto a name. Unknown words, phrases, trailing punctuation, the empty string and
  // "trust" all give an empty name.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u" Anger ", u"irritation"},
      {u"shame", u"guilt"},
      {u"contentment", u""},
      {u"FEAR", u"fear"},
      {u"\u00a0joy\n", u"playfulness"},
      {u"hurt", u"pain"},
      {u"boredom", u"restlessness"},
      {u"very sad", u""},
      {u"sadness.", u""},
      {u"longing", u"affection"},
      {u"sublime", u"awe"},
      {u"trust", u""},
      {u"", u""},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(normalize_emotion_name(word), expected);
}

}  // namespace
}  // namespace pimlet
