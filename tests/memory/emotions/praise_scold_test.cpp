/*
 * Tests the praise and scold cues. classify_praise_scold turns an utterance into an optional cue
 * holding a kind and a list of named emotion deltas. PraiseScoldCue::equal compares two cues.
 * apply_praise_scold applies a cue to a set of levels under a key and keeps a list of records.
 * show turns each result into text, so each expectation is one string compare. The apply fixture
 * keeps its records and levels across the calls in a test, so the order of calls is what gets
 * checked: a repeat, a revision with no cue, a changed cue, and eviction once 128 records are
 * held.
 */
#include "memory/emotions/praise_scold.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "memory/lexicon/feedback_verdict.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// NaN lets the equality test show that NaN levels never compare equal, and it is what level()
// returns for a name that is absent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Converts UTF-16 test text to UTF-8, so gtest can print the failing utterance in its message.
std::string utf8(std::u16string_view text) { return js_text::utf16_to_utf8(text); }

// "name:delta name:delta ..." with deltas to six places, so sums compare without rounding noise.
std::string show(const NamedLevels& levels) {
  std::string out;
  for (const auto& entry : levels) {
    char number[32];
    js_text::format_c(number, sizeof number, "%.6f", entry.level);
    out += (out.empty() ? "" : " ") + utf8(entry.name) + ":" + number;
  }
  return out;
}

// An absent cue prints as "none"; otherwise the kind, a space and the effects in their stored
// order, for example "praise pride:0.040000 ...".
std::string show(const std::optional<PraiseScoldCue>& cue) {
  return cue ? utf8(cue->kind) + " " + show(cue->effects) : "none";
}

// These are the cues the tests expect, with effects in the order the classifier emits them;
// kMildScold is also what a scolding gets when no row names it.
const std::string kPraise =
    "praise pride:0.040000 irritation:-0.035000 playfulness:0.060000 affection:0.012000 "
    "trust:0.008000";
const std::string kMildScold = "scold irritation:0.045000 pride:-0.010000 playfulness:-0.015000";
const std::string kHarshScold = "scold irritation:0.130000 pride:-0.035000 playfulness:-0.035000 affection:-0.014000";

TEST(PraiseScold, ClassifiesUtterances) {
  struct Case {
    std::u16string_view words;
    std::string cue;
  };
  // The last case sums the mild and harsh rows name by name: irritation 0.045 + 0.13 = 0.175,
  // pride -0.01 - 0.035 = -0.045 and playfulness -0.015 - 0.035 = -0.05, while affection comes
  // only from the harsh row and stays -0.014.
  const Case cases[] = {
      {u"Good boy!", kPraise},
      {u"  Oh wow, well done Pimlet!  ", kPraise},
      {u"You're a good boy, Pimlet!", kPraise},  // only the good-dog rule takes it
      {u"GOOD DOG", kPraise},
      {u"good boy now fetch", "none"},
      {u"tell me about good dogs", "none"},
      {u"fetch the ball", "none"},
      {u"", "none"},
      {u"Shame on you.", kMildScold},  // a scolding no row names: the default effects, no affection
      {u"Don't do that!", kMildScold},
      {u"Bad dog! Sit.", kHarshScold},
      {u"you stupid mutt", kHarshScold},
      {u"No, Pimlet! You stupid mutt!",
       "scold irritation:0.175000 pride:-0.045000 playfulness:-0.050000 affection:-0.014000"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(classify_praise_scold(c.words)), c.cue) << utf8(c.words);
}

// Phrases and words count only as whole words of the utterance.
TEST(PraiseScold, RowsMatchWholeWordsOnly) {
  struct Case {
    std::u16string_view words;
    std::string cue;
  };
  const Case cases[] = {
      {u"Shame on you, bad dogs.", kMildScold},         {u"Shame on you, badger dog.", kMildScold},
      {u"Shame on you. Such foolishness.", kMildScold}, {u"Shame on you. Such foolish.", kHarshScold},
      {u"Shame on you... BAD   dog!!", kHarshScold},
  };
  for (const auto& c : cases) {
    // Each case is first confirmed to be a scold verdict, so a wrong cue points at the row
    // matching and not at the verdict.
    ASSERT_EQ(feedback_verdict(c.words), FeedbackVerdict::scold) << utf8(c.words);
    EXPECT_EQ(show(classify_praise_scold(c.words)), c.cue) << utf8(c.words);
  }
}

TEST(PraiseScold, HostileWords) {
  // Some 200000 units of "ha good " must give no cue, and the call must finish on input that long.
  std::u16string long_text;
  while (long_text.size() < 200000) long_text += u"ha good ";
  // \xD800 and \xDC00 are unpaired surrogate units.
  const std::u16string surrogates = u"good \xD800 boy \xDC00";
  EXPECT_EQ(show(classify_praise_scold(long_text)), "none");
  // Lone surrogates are no letters: they fall away like punctuation.
  EXPECT_EQ(show(classify_praise_scold(surrogates)), kPraise);
}

TEST(PraiseScold, CueEquality) {
  const PraiseScoldCue praise{u"praise", {{u"pride", 0.04}, {u"trust", 0.008}}};
  // Copies praise and applies one change to it, so each case differs from praise in exactly one
  // way.
  auto changed = [&](auto change) {
    PraiseScoldCue cue = praise;
    change(cue);
    return cue;
  };
  struct Case {
    const char* what;
    std::optional<PraiseScoldCue> a;
    std::optional<PraiseScoldCue> b;
    bool equal;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", praise, std::nullopt, false},
      {"same", praise, praise, true},
      {"kind", praise, changed([](auto& c) { c.kind = u"scold"; }), false},
      {"delta", praise, changed([](auto& c) { c.effects[1].level = 0.009; }), false},
      {"name", praise, changed([](auto& c) { c.effects[1].name = u"awe"; }), false},
      {"order", praise, changed([](auto& c) { std::swap(c.effects[0], c.effects[1]); }), false},
      {"longer", praise, changed([](auto& c) {
         c.effects.push_back({u"awe", 0});
       }),
       false},
      {"NaN equals nothing", changed([](auto& c) { c.effects[0].level = kNaN; }),
       changed([](auto& c) { c.effects[0].level = kNaN; }), false},
  };
  // Each pair is compared in both orders, so equal must be symmetric, also when only one side is
  // absent.
  for (const auto& c : cases) {
    EXPECT_EQ(PraiseScoldCue::equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(PraiseScoldCue::equal(c.b, c.a), c.equal) << c.what;
  }
}

// One record list and one level set are shared by every apply call within a test.
class PraiseScoldApply : public ::testing::Test {
 protected:
  std::optional<PraiseScoldCue> apply(std::u16string_view key, const std::optional<PraiseScoldCue>& cue) {
    return apply_praise_scold(records, key, cue, levels);
  }
  // A missing name reads as NaN, so an expectation on an absent emotion fails instead of matching
  // zero.
  double level(std::u16string_view name) const { return find_named_value(levels, name).value_or(kNaN); }

  std::vector<PraiseScoldRecord> records;
  // Starts from the clamped empty set. The later tests imply pride starts at 0.75 and trust at
  // 0.08 here, since one praise gives 0.79 and 0.088.
  NamedLevels levels = clamp_emotions({});
  // By the first test, praise equals kPraise and scold equals kHarshScold.
  const std::optional<PraiseScoldCue> praise = classify_praise_scold(u"Good boy!");
  const std::optional<PraiseScoldCue> scold = classify_praise_scold(u"Bad dog! Sit.");
};

TEST_F(PraiseScoldApply, SameCueAppliesOnce) {
  EXPECT_EQ(show(apply(u"k1", praise)), kPraise);
  const NamedLevels once = levels;
  // A second apply of the same cue under the same key returns none, leaves the levels as they were
  // and adds no record.
  EXPECT_EQ(show(apply(u"k1", praise)), "none");
  EXPECT_EQ(show(levels), show(once));
  EXPECT_DOUBLE_EQ(level(u"pride"), 0.79);
  EXPECT_DOUBLE_EQ(level(u"trust"), 0.088);
  ASSERT_EQ(records.size(), 1u);
}

TEST_F(PraiseScoldApply, FirstChangeClampsTheLevels) {
  // Out-of-range, NaN and duplicate entries: trust 2 ends at 1, pride 0.5 - 0.035 = 0.465, the NaN
  // fear reads 0.28, the "Fear" entry is gone, and nine names come out in a fixed order. So the
  // levels are clamped before the scold is added.
  levels = {{u"trust", 2}, {u"fear", kNaN}, {u"Fear", 0.5}, {u"pride", 0.5}};
  EXPECT_EQ(show(apply(u"k1", scold)), kHarshScold);
  EXPECT_EQ(show(levels),
            "fear:0.280000 irritation:0.470000 pride:0.465000 curiosity:0.720000 playfulness:0.085000 "
            "sadness:0.000000 affection:0.026000 awe:0.120000 trust:1.000000");
  // With no cue and a key that has no record, nothing is applied and the levels stay as given, not
  // even clamped.
  NamedLevels untouched = {{u"fear", 3}};
  EXPECT_EQ(show(apply_praise_scold(records, u"nobody", std::nullopt, untouched)), "none");
  EXPECT_EQ(show(untouched), "fear:3.000000");
}

TEST_F(PraiseScoldApply, RevisionTakesBackWhatWasReallyApplied) {
  // Starting at the top and bottom of the range shows whether a revision undoes the requested
  // deltas or only the ones actually applied.
  levels = clamp_emotions({{u"pride", 1}, {u"irritation", 0.02}});
  EXPECT_EQ(show(apply(u"k1", praise)), kPraise);
  EXPECT_EQ(level(u"pride"), 1);
  EXPECT_EQ(level(u"irritation"), 0);
  // Pride was already full and irritation could only fall by 0.02.
  EXPECT_EQ(show(apply(u"k1", std::nullopt)),
            "revised pride:0.000000 irritation:0.020000 playfulness:-0.060000 affection:-0.012000 "
            "trust:-0.008000");
  EXPECT_EQ(show(levels), show(clamp_emotions({{u"pride", 1}, {u"irritation", 0.02}})));
  // After the revision the key has nothing left to take back, so a second empty cue returns none.
  EXPECT_EQ(show(apply(u"k1", std::nullopt)), "none");
}

// A different cue under an already praised key returns scold minus praise per name, for example
// pride -0.035 - 0.04 = -0.075 and irritation 0.13 + 0.035 = 0.165. The levels then end where a
// single scold from fresh levels leaves them.
TEST_F(PraiseScoldApply, ScoldAfterPraiseAsksForTheDifference) {
  apply(u"k1", praise);
  EXPECT_EQ(show(apply(u"k1", scold)),
            "scold pride:-0.075000 irritation:0.165000 playfulness:-0.095000 affection:-0.026000 trust:-0.008000");
  // Builds the reference with its own record list, so it shares no state with the fixture.
  const NamedLevels scolded_once = [&] {
    NamedLevels fresh = clamp_emotions({});
    std::vector<PraiseScoldRecord> other;
    apply_praise_scold(other, u"k", scold, fresh);
    return fresh;
  }();
  EXPECT_EQ(show(levels), show(scolded_once));
}

// "first" plus 127 further keys fill the list to 128, and at that size a repeat of "first" is
// still recognized.
TEST_F(PraiseScoldApply, OldestRecordIsDroppedAfter128NewerOnes) {
  apply(u"first", praise);
  for (int i = 0; i < 127; ++i) apply(u"key" + js_text::number_to_string(i), praise);
  ASSERT_EQ(records.size(), 128u);
  EXPECT_EQ(show(apply(u"first", praise)), "none");  // still remembered

  // The next new key drops the oldest record, "first", even though it was just repeated; key0
  // becomes the oldest.
  apply(u"one more", praise);
  ASSERT_EQ(records.size(), 128u);
  EXPECT_EQ(records.front().key, u"key0");
  // The levels are reset so that the fresh praise of "first" lands on 0.79 again; its new record
  // goes to the back.
  levels = clamp_emotions({});
  EXPECT_EQ(show(apply(u"first", praise)), kPraise);
  EXPECT_DOUBLE_EQ(level(u"pride"), 0.79);
  EXPECT_EQ(records.back().key, u"first");
}

}  // namespace
}  // namespace pimlet
