/*
 * Checks how Policy turns a reply's text and per-call Options into a Plan: which voice file and
 * mood a requested mood maps to for each style, how emotion, intensity and seed options are
 * checked and refused, and when a stored clip is chosen over synthesis. Every Policy is built
 * through make_policy with the same neutral fallback voice, so the tests vary only the available
 * voice files, the style name and the steering flag. plan_of runs plan with a lookup that finds no
 * clips, so its cases always exercise synthesis, while TextAndClips swaps in a recording lookup to
 * see which keys plan asks for.
 */
#include "speech/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

namespace pimlet::pocket {
namespace {

// Settings take the available files, the neutral fallback voice, the style and steering, in that
// order; the fallback is planned even when it is absent from the available set, as the rows that
// expect "pimlet-neutral.wav" show.
Policy make_policy(std::unordered_set<std::string> available, std::string style, bool steering) {
  return Policy(Policy::Settings{std::move(available), "pimlet-neutral.wav", std::move(style), steering});
}

// Reports every key as missing, so plans built with it never take the clip path.
const Policy::ClipLookup kNoClips = [](const std::string&) { return false; };

// Records a failure naming the text when plan yields nothing, then returns an empty Plan so the
// caller's field checks still run and report mismatches.
Policy::Plan plan_of(const Policy& policy, const std::string& text, const Policy::Options& options) {
  auto plan = policy.plan(text, options, kNoClips);
  EXPECT_TRUE(plan.has_value()) << text;
  return plan.value_or(Policy::Plan{});
}

TEST(SpeechPolicy, MoodsPickVoiceEmotionAndIntensity) {
  const std::unordered_set<std::string> two = {"pimlet-angry.wav", "pimlet-happy.wav", "pimlet-playful.wav"};
  const std::unordered_set<std::string> dramatic_own = {"pimlet-d-neutral.wav", "pimlet-d-angry-raw.wav",
                                                        "pimlet-angry.wav", "pimlet-x-happy.wav"};
  // Each row gives the available files, style, steering flag and requested mood, then the voice,
  // mood, emotion and intensity the plan must hold; for example playful with steering maps to the
  // happy emotion at 0.45, while without steering it keeps its voice but gets neutral at 0.0.
  const struct {
    const char* name;
    std::unordered_set<std::string> available;
    const char* style;
    bool steering;
    const char* mood;
    const char* voice;
    const char* plan_mood;
    const char* emotion;
    double intensity;
  } cases[] = {
      {"classic angry", two, "classic", true, "angry", "pimlet-angry.wav", "angry", "angry", 0.9},
      {"quiet without sample", two, "classic", true, "quiet", "pimlet-neutral.wav", "neutral", "neutral", 0.0},
      {"unknown mood", two, "classic", true, "grumpy", "pimlet-neutral.wav", "neutral", "neutral", 0.0},
      {"annoyed without sample", two, "classic", true, "annoyed", "pimlet-neutral.wav", "neutral", "neutral", 0.0},
      {"dramatic falls back to classic", two, "dramatic", true, "happy", "pimlet-happy.wav", "happy", "happy", 0.9},
      {"other style acts dramatic", two, "opera", true, "angry", "pimlet-angry.wav", "angry", "angry", 0.9},
      {"playful steered", two, "classic", true, "playful", "pimlet-playful.wav", "playful", "happy", 0.45},
      {"playful unsteered", two, "classic", false, "playful", "pimlet-playful.wav", "playful", "neutral", 0.0},
      {"dramatic own neutral", dramatic_own, "dramatic", true, "neutral", "pimlet-d-neutral.wav", "neutral", "neutral",
       0.0},
      {"dramatic angry raw take", dramatic_own, "dramatic", true, "angry", "pimlet-d-angry-raw.wav", "angry", "angry",
       0.9},
      // The dramatic family has its own neutral voice, so the classic happy sample is not borrowed.
      {"dramatic row not borrowed", dramatic_own, "dramatic", true, "happy", "pimlet-d-neutral.wav", "neutral",
       "neutral", 0.0},
      // Expressive has no neutral voice of its own: its row is the classic one, not its own happy.
      {"expressive without neutral", dramatic_own, "expressive", true, "angry", "pimlet-angry.wav", "angry", "angry",
       0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Policy policy = make_policy(c.available, c.style, c.steering);
    // Options hold mood, emotion, intensity and seed; only the mood is set here, so emotion and
    // intensity come from the mood mapping and no seed is carried.
    const auto plan = plan_of(policy, "Hello there.", Policy::Options{c.mood, {}, {}, {}});
    EXPECT_EQ(plan.voice, c.voice);
    EXPECT_EQ(plan.mood, c.plan_mood);
    EXPECT_EQ(plan.emotion, c.emotion);
    EXPECT_DOUBLE_EQ(plan.intensity, c.intensity);
    // kNoClips answers false and no seed option was given, so every row must plan synthesis
    // without a seed.
    EXPECT_FALSE(plan.clip);
    EXPECT_FALSE(plan.has_seed);
  }
}

// Style names map case-sensitively: "classic" to row 0, "expressive" to row 1, and anything else,
// including "Classic" and the empty string, to row 2; with no dramatic neutral sample present,
// every mood in row 2 holds the row 0 voice.
TEST(SpeechPolicy, DramaticRowEqualsClassicWithoutNeutralSamples) {
  const Policy policy = make_policy({"pimlet-angry.wav", "pimlet-happy.wav", "pimlet-x-angry.wav"}, "dramatic", true);
  EXPECT_EQ(policy.style_index(), 2);
  for (int m = 0; m < Policy::kMoods; ++m) EXPECT_EQ(policy.voice(2, m), policy.voice(0, m)) << m;
  const struct {
    const char* style;
    int index;
  } styles[] = {{"classic", 0}, {"expressive", 1}, {"dramatic", 2}, {"Classic", 2}, {"", 2}, {"opera", 2}};
  // An empty available set suffices because only style_index is read.
  for (const auto& s : styles) EXPECT_EQ(make_policy({}, s.style, true).style_index(), s.index) << s.style;
}

TEST(SpeechPolicy, OptionsAreChecked) {
  constexpr const char* kRange = "Invalid Pocket emotion or intensity (expected 0 to 1.2)";
  constexpr const char* kSeed = "Invalid Pocket sampling seed";
  constexpr const char* kSteering = "Pocket steering is disabled";
  // 2^53 - 1 is the largest accepted seed; one more is refused, as are fractions, negatives and
  // infinity, while -0.0 passes.
  const double max_seed = 9007199254740991.0;
  // The unsteered rows show that sad at 0.5 is refused for steering, whereas sad at 0.0 and
  // neutral at 1.0 are accepted; an unknown emotion or a bad seed is reported with its own message
  // rather than the steering one.
  const struct {
    const char* name;
    bool steering;
    std::optional<std::string> emotion;
    std::optional<double> intensity;
    std::optional<double> seed;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"unsteered sad", false, "sad", 0.5, {}, kSteering},
      {"unsteered sad at zero", false, "sad", 0.0, {}, nullptr},
      {"unsteered neutral at one", false, "neutral", 1.0, {}, nullptr},
      {"top intensity", true, {}, 1.2, {}, nullptr},
      {"just above top", true, {}, 1.2000001, {}, kRange},
      {"negative intensity", true, {}, -0.1, {}, kRange},
      {"nan intensity", true, {}, std::nan(""), {}, kRange},
      {"unknown emotion", true, "surprised", {}, {}, kRange},
      {"range before steering", false, "surprised", 0.5, {}, kRange},
      {"largest seed", true, {}, {}, max_seed, nullptr},
      {"seed past doubles", true, {}, {}, max_seed + 1.0, kSeed},
      {"fractional seed", true, {}, {}, 1.5, kSeed},
      {"negative seed", true, {}, {}, -1.0, kSeed},
      {"negative zero seed", true, {}, {}, -0.0, nullptr},
      {"infinite seed", true, {}, {}, INFINITY, kSeed},
      {"seed before steering", false, "sad", 0.5, 1.5, kSeed},
  };
  const Policy steered = make_policy({"pimlet-happy.wav"}, "classic", true);
  const Policy unsteered = make_policy({"pimlet-happy.wav"}, "classic", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for the happy mood and varies only emotion, intensity and seed.
    const Policy::Options options{"happy", c.emotion, c.intensity, c.seed};
    const Policy& policy = c.steering ? steered : unsteered;
    // An accepted call must carry the seed flag and value through unchanged and copy an explicit
    // intensity exactly.
    if (c.error == nullptr) {
      const auto plan = plan_of(policy, "Hi.", options);
      EXPECT_EQ(plan.has_seed, c.seed.has_value());
      if (c.seed) {
        EXPECT_EQ(plan.seed, *c.seed);
      }
      if (c.intensity) {
        EXPECT_EQ(plan.intensity, *c.intensity);
      }
      continue;
    }
    // A refused call must throw std::invalid_argument with the exact message; any other exception
    // type escapes and fails the test.
    try {
      (void)policy.plan("Hi.", options, kNoClips);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(SpeechPolicy, TextAndClips) {
  const Policy policy = make_policy({"pimlet-happy.wav"}, "classic", true);
  std::set<std::string> asked;
  // A clip key is the mood, a newline, then the text in the form clip_key builds from it; "Hi
  // there..." reduces to this stored key.
  const std::string stored = "happy\nHi there\xE2\x80\xA6";
  // Records every key plan looks up and reports a clip only for the stored one.
  const Policy::ClipLookup clips = [&](const std::string& key) {
    asked.insert(key);
    return key == stored;
  };

  // Fenced code, bare markdown marks, whitespace and empty text leave nothing to speak, so plan
  // returns no plan at all.
  for (const char* empty : {"```python\nprint(1)\n```", "# ** ## *", "  \n\t ", ""}) {
    EXPECT_FALSE(policy.plan(empty, Policy::Options{"happy", {}, {}, {}}, clips).has_value()) << empty;
  }

  // A stored clip wins even over options that would be refused for synthesis.
  const auto clip = policy.plan("Hi  there...", Policy::Options{"happy", "surprised", 9.0, 1.5}, clips);
  ASSERT_TRUE(clip.has_value());
  EXPECT_TRUE(clip->clip);
  // The plan text keeps the three dots and only collapses the spaces; the normalised form appears
  // only in the key.
  EXPECT_EQ(clip->text, "Hi there...");
  EXPECT_EQ(clip->key, stored);
  // A clip plan names its voice as "pimlet:" plus the mood instead of a file and carries no
  // emotion, intensity or seed, so the out-of-range options on this call never get checked.
  EXPECT_EQ(clip->voice, "pimlet:happy");
  EXPECT_EQ(clip->mood, "happy");
  EXPECT_EQ(clip->emotion, "");
  EXPECT_EQ(clip->intensity, 0.0);
  EXPECT_FALSE(clip->has_seed);

  // The clip key carries the requested mood, even when synthesis would fall back to neutral.
  const auto miss = policy.plan("**Hi** there", Policy::Options{"quiet", {}, {}, {}}, clips);
  ASSERT_TRUE(miss.has_value());
  EXPECT_FALSE(miss->clip);
  // Markdown is stripped before the key is built; the key keeps the requested "quiet" while the
  // plan's mood falls back to neutral because no quiet sample exists.
  EXPECT_EQ(miss->key, "quiet\nHi there");
  EXPECT_EQ(miss->mood, "neutral");
  EXPECT_TRUE(asked.contains("quiet\nHi there"));

  // Without a lookup nothing is a clip.
  const auto none = policy.plan("Hi  there...", Policy::Options{"happy", {}, {}, {}}, nullptr);
  ASSERT_TRUE(none.has_value());
  // A null lookup is accepted and treated as finding no clip.
  EXPECT_FALSE(none->clip);
}

}  // namespace
}  // namespace pimlet::pocket
