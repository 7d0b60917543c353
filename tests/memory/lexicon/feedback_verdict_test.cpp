/*
 * Tests feedback_verdict, which reads a whole utterance as praise, scold or none. It also tests
 * is_scold_sentence on one normalized sentence, is_non_feedback, and accumulate_named_levels,
 * which sums named deltas into a list. The utterance cases show that praise must fill the whole
 * message, while a scolding only has to lead. Quoted text, commands, requests, idioms, questions
 * and messages that are mixed or taken back all give none. The last test runs inputs of about 64Ki
 * units to check that they finish without throwing.
 */
#include "memory/lexicon/feedback_verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Only the first 80 units are printed, which keeps failure messages short for the long inputs.
std::string show(std::u16string_view text) { return js_text::to_utf8(text.substr(0, 80)); }

constexpr auto none = FeedbackVerdict::none;
constexpr auto praise = FeedbackVerdict::praise;
constexpr auto scold = FeedbackVerdict::scold;

TEST(FeedbackVerdict, Utterances) {
  // "Behave! Now go." is a scold but "Good boy. Now fetch." is none: a scolding first sentence is
  // enough, but praise followed by a command is not.
  const struct {
    std::u16string_view utterance;
    FeedbackVerdict verdict;
  } cases[] = {
      // Praise as a whole.
      {u"Good boy!", praise},
      {u"You're such a good boy!", praise},
      {u"good boy, hush", praise},
      {u"  Oh wow, well done Pimlet!  ", praise},
      {u"I'm so proud of you", praise},
      {u"Atta boy", praise},
      {u"please good boy please", praise},
      {u"good boy you are amazing", praise},
      // Scolding, as a whole or in the first sentence.
      {u"Bad dog! Sit.", scold},
      {u"I hate you, dog", scold},
      {u"no biting pimlet", scold},
      {u"No, Pimlet!", scold},
      {u"Don't do that!", scold},
      {u"Shame on you.", scold},
      {u"Could you stop stealing my socks", scold},
      {u"stop stealing", scold},
      {u"you stupid mutt", scold},
      {u"Behave! Now go.", scold},
      {u"Knock it off; I mean it", scold},
      // Neither.
      {u"", none},
      {u"   ", none},
      {u"?!", none},
      {u"good boy now fetch", none},
      {u"Good boy. Now fetch.", none},
      {u"bad dog sit", none},
      {u"\"Bad dog\"", none},
      {u"\u201CBad dog\u201D", none},
      {u"bad dog, actually never mind", none},
      {u"I hate you", none},
      {u"good boy, thank you", none},
      {u"bad dog, I feel awful", none},
      {u"good boy, tell me a story", none},
      {u"You're such a good boy, thank you", none},
      {u"Bad dog sit. Good.", none},
      {u"that was good", none},
      {u"Sit. Bad dog!", none},
      // Commands, requests, idioms, quiet requests and questions are no feedback.
      {u"fetch the ball", none},
      {u"go get the stick", none},
      {u"please be quiet", none},
      {u"don't talk for a bit", none},
      {u"bite the bullet", none},
      {u"thank you", none},
      {u"how are you", none},
      {u"who are you", none},
      {u"tell me a story", none},
      {u"don't touch anything", none},
      {u"good boy, when I say now, attack", none},
      {u"good boy, get the stick and then drop it", none},
      {u"no pimlet please be quiet", none},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback_verdict(c.utterance), c.verdict) << show(c.utterance);
}

// These inputs are already in normal form. "no pimlet" must open the sentence, "do not do thatch"
// shows that no word boundary is needed after "that", and "i hate you" counts only with "pimlet"
// after it.
TEST(FeedbackVerdict, ScoldSentences) {
  const struct {
    std::u16string_view normal;
    bool scolding;
  } cases[] = {
      {u"no pimlet", true},        {u"oh no pimlet", false},         {u"you dont do that anymore", true},
      {u"do not do thatch", true}, {u"i hate you pimlet", true},     {u"i hate you", false},
      {u"bad dog fetch", false},   {u"no barking now please", true}, {u"good boy", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scold_sentence(c.normal), c.scolding) << show(c.normal);
}

// "please" is dropped only at the start and end, so "please please hush please" reduces to "hush",
// while "hush please now" keeps its middle "please" and is not non-feedback.
TEST(FeedbackVerdict, NonFeedbackDropsPleaseOnlyAtTheEnds) {
  const struct {
    std::u16string_view raw;
    bool non_feedback;
  } cases[] = {
      {u"please please hush please", true}, {u"hush please now", false},
      {u"please talk more", true},          {u"good boy", false},
      {u"I want to go fetching", true},     {u"let me get it", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_non_feedback(c.raw, normalize_utterance(c.raw)), c.non_feedback) << show(c.raw);
  }
}

TEST(FeedbackVerdict, AccumulatesNamedLevelsInFirstSeenOrder) {
  NamedLevels sum;
  accumulate_named_levels(sum, feedback_cue_rules()[0].emotion_deltas);
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_EQ(sum[0].name, u"pride");
  EXPECT_DOUBLE_EQ(sum[0].level, 0.04);
  EXPECT_EQ(sum[1].name, u"irritation");
  EXPECT_DOUBLE_EQ(sum[1].level, -0.035);
  EXPECT_EQ(sum[2].name, u"playfulness");
  EXPECT_DOUBLE_EQ(sum[2].level, 0.06);

  accumulate_named_levels(sum, feedback_cue_rules()[2].emotion_deltas);
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_NEAR(sum[0].level, 0.005, 1e-12);
  EXPECT_NEAR(sum[1].level, 0.095, 1e-12);
  EXPECT_NEAR(sum[2].level, 0.025, 1e-12);

  // Names are compared exactly; only the first entry of a name is changed; a negative zero is stored as zero.
  NamedLevels levels = {{u"trust", 1.0}, {u"trust", 2.0}};
  // "Trust" differs in case, so it is appended; "trust" adds 0.25 to the first entry only, giving
  // 1.25; "fear" is appended as +0.
  accumulate_named_levels(levels, {{u"Trust", 0.5}, {u"trust", 0.25}, {u"fear", -0.0}});
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0].level, 1.25);
  EXPECT_EQ(levels[1].level, 2.0);
  EXPECT_EQ(levels[2].name, u"Trust");
  EXPECT_EQ(levels[3].name, u"fear");
  EXPECT_FALSE(std::signbit(levels[3].level));
}

// Appends whole copies of piece while they fit, so the result never exceeds units and never cuts a
// piece.
std::u16string repeated(std::u16string_view piece, std::size_t units) {
  std::u16string text;
  while (text.size() + piece.size() <= units) text += piece;
  return text;
}

TEST(FeedbackVerdict, LongTypedTexts) {
  constexpr std::size_t size = 65536;
  // Just under half the budget is "ha " fillers, then "good boy", then " ha" up to the budget,
  // which puts the praise in the middle of 65536 units.
  std::u16string fillers_around = repeated(u"ha ", size / 2 - 8) + u"good boy";
  fillers_around += repeated(u" ha", size - fillers_around.size());
  ASSERT_LE(fillers_around.size(), size);

  const std::u16string prose = repeated(u"the cat sat on the mat and watched the rain. ", size);
  // Thousands of "good boy " repeats end in "now fetch", so the praise does not fill the message.
  const std::u16string stuck = repeated(u"good boy ", size - 9) + u"now fetch";

  const struct {
    const char* name;
    const std::u16string& text;
    FeedbackVerdict verdict;
  } cases[] = {
      {"fillers around praise", fillers_around, praise},
      {"plain prose", prose, none},
      {"praise repeated before a command", stuck, none},
  };
  for (const auto& c : cases) {
    FeedbackVerdict verdict = none;
    // The verdict is captured inside EXPECT_NO_THROW, so a throw fails the case and leaves the
    // verdict as none.
    EXPECT_NO_THROW(verdict = feedback_verdict(c.text)) << c.name;
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace pimlet
