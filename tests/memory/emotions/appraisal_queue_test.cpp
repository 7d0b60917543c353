/*
 * Tests the queue that gathers recent experiences, decides when the next emotion appraisal may be
 * requested, and applies the model's answer to it. The flow is add_experience, then next_delay and
 * build_request, then apply_result or on_timeout with the same request. Each request records the
 * generation and keys it covered. An answer or time-out takes effect only if the queue has not
 * changed since then, and after that the experiences are dropped and the wait ends. Timing numbers
 * are in milliseconds.
 */
#include "memory/emotions/appraisal_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pimlet {
namespace {

// Default levels for all nine emotions, used as the current levels everywhere, so every expected
// delta below is measured from these defaults; for example fear starts at 0.28.
const NamedLevels kLevels = clamp_emotions({});

// Copies the keys in queue order, so tests can check both which experiences are kept and the order
// they are evicted in.
std::vector<std::u16string> keys_of(const AppraisalQueue& queue) {
  std::vector<std::u16string> keys;
  for (const auto& experience : queue.experiences()) keys.push_back(experience.key);
  return keys;
}

// A queue holding the given lines (keys "k0", "k1", ...) with a request built for them.
struct Pending {
  AppraisalQueue queue;
  AppraisalRequest request;

  // Every line is added at time 1000, and the request is built at 100000, well past the quiet
  // delay. The dereference therefore relies on build_request succeeding.
  explicit Pending(const std::vector<std::u16string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      queue.add_experience(u"k" + std::u16string(1, char16_t(u'0' + i)), lines[i], 1000);
    }
    request = *queue.build_request(100000, false, kLevels, u"jar");
  }

  // The timing and token numbers are fixed so the Results test can check that apply_result passes
  // them through unchanged.
  AppraisalResult answer(std::u16string_view text) {
    return queue.apply_result(request, false, text, kLevels, 12.5, 34, false);
  }
};

TEST(AppraisalQueue, Experiences) {
  AppraisalQueue queue;
  // Empty text is refused.
  EXPECT_FALSE(queue.add_experience(u"a", u"", 0));
  EXPECT_TRUE(queue.add_experience(u"a", u"one", 0));
  // The same text under the same key is refused and does not bump the generation, even with a
  // later time.
  EXPECT_FALSE(queue.add_experience(u"a", u"one", 5));
  EXPECT_EQ(queue.generation(), 1u);
  for (const auto key : {u"b", u"c", u"d"}) queue.add_experience(key, u"x", 0);
  EXPECT_TRUE(queue.add_experience(u"b", u"changed", 0));
  // Generation: adding a gives 1, adding b, c and d gives 4, and rewriting b gives 5. The rewrite
  // keeps b in its place.
  EXPECT_EQ(queue.generation(), 5u);
  EXPECT_EQ(keys_of(queue), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
  EXPECT_EQ(queue.experiences()[1].text, u"changed");
  queue.add_experience(u"e", u"x", 0);
  // The queue holds four experiences, so a fifth evicts the oldest one, a.
  EXPECT_EQ(keys_of(queue), (std::vector<std::u16string>{u"b", u"c", u"d", u"e"}));
  // Long texts are cut, never refused; the cut text is what later compares equal.
  const std::u16string long_text(500, u'z');
  EXPECT_TRUE(queue.add_experience(u"f", long_text, 0));
  // 500 characters are cut to 220, which is why the 300-character prefix below compares equal and
  // is refused as unchanged.
  EXPECT_EQ(queue.experiences().back().text.size(), 220u);
  EXPECT_FALSE(queue.add_experience(u"f", long_text.substr(0, 300), 0));
}

TEST(AppraisalQueue, Timing) {
  AppraisalQueue queue;
  EXPECT_EQ(queue.next_delay(0, false), std::nullopt);
  queue.add_experience(u"a", u"Human: hi", 1000);
  // The quiet delay is 8000 after the last experience at 1000, so the queue is due at 9000, which
  // is 7000 from 2000. A true flag gives no delay at all.
  EXPECT_EQ(queue.next_delay(2000, false), 7000);
  EXPECT_EQ(queue.next_delay(2000, true), std::nullopt);
  // Past the due time the delay is 0, never negative.
  EXPECT_EQ(queue.next_delay(20000, false), 0);
  EXPECT_FALSE(queue.build_request(8999, false, kLevels, u""));
  EXPECT_FALSE(queue.build_request(9000, true, kLevels, u""));
  // With no current levels, no request can be built.
  EXPECT_FALSE(queue.build_request(9000, false, std::nullopt, u""));
  ASSERT_TRUE(queue.build_request(9000, false, kLevels, u""));
  EXPECT_TRUE(queue.awaiting());
  // While a request is outstanding there is no delay and no second request, even much later.
  EXPECT_EQ(queue.next_delay(9001, false), std::nullopt);
  EXPECT_FALSE(queue.build_request(100000, false, kLevels, u""));
  // A new experience ends the wait; the request interval still holds.
  queue.add_experience(u"b", u"Human: again", 10000);
  EXPECT_FALSE(queue.awaiting());
  // The request interval governs here. The last request was at 9000, so the next is allowed at
  // 9000 + 60000 = 69000, which is 59000 from 10000. The quiet point, 10000 + 8000 = 18000, comes
  // earlier and so does not decide.
  EXPECT_EQ(queue.next_delay(10000, false), 59000);
  EXPECT_FALSE(queue.build_request(68999, false, kLevels, u""));
  EXPECT_TRUE(queue.build_request(69000, false, kLevels, u""));
  // The conversation's own moments restart the quiet delay.
  queue.clear_awaiting();
  queue.set_last_experience_time(200000);
  // 200000 + 8000; the interval from the request at 69000 has already passed.
  EXPECT_EQ(queue.next_delay(200000, false), 8000);
}

TEST(AppraisalQueue, Request) {
  AppraisalQueue queue;
  queue.add_experience(u"touch", u"touch.stroked: a hand \"strokes\" the fur", 0);
  queue.add_experience(u"talk", u"Human: hello\nPimlet: woof", 0);
  NamedLevels levels = kLevels;
  // Levels in the prompt are rounded to two decimals: 0.284999 becomes 0.28, 0.125 becomes 0.13
  // and 1/3 becomes 0.33. The other six keep their defaults.
  levels[0].level = 0.284999;
  levels[1].level = 0.125;
  levels[2].level = 1.0 / 3;
  const auto request = queue.build_request(60000, false, levels, u"a jar\non a desk");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->label, u"native:emotion:1");
  // The prompt is compact JSON with the current levels, the world text and the experiences in the
  // order they were added, with quotes and newlines escaped.
  EXPECT_EQ(request->prompt,
            u"{\"current\":{\"fear\":0.28,\"irritation\":0.13,\"pride\":0.33,\"curiosity\":0.72,\"playfulness\":0.12,"
            u"\"sadness\":0,\"affection\":0.04,\"awe\":0.12,\"trust\":0.08},\"world\":\"a jar\\non a desk\","
            u"\"experiences\":[\"touch.stroked: a hand \\\"strokes\\\" the fur\",\"Human: hello\\nPimlet: woof\"]}");
  EXPECT_EQ(request->keys, (std::vector<std::u16string>{u"touch", u"talk"}));
  // The generation is 2 after two adds.
  EXPECT_EQ(request->generation, 2u);
  EXPECT_TRUE(request->positive);
  EXPECT_FALSE(request->slapped);
  EXPECT_TRUE(request->all_human);
  queue.on_timeout(*request);
  queue.add_experience(u"x", u"y", 0);
  // The label number keeps counting across a time-out.
  EXPECT_EQ(queue.build_request(200000, false, levels, u"")->label, u"native:emotion:2");
}

TEST(AppraisalQueue, LineClasses) {
  struct Case {
    std::vector<std::u16string> lines;
    bool positive, slapped, all_human;
  };
  // The flags depend on exact line prefixes. Case matters, a space after the colon is required and
  // leading whitespace is not allowed. "Human: " with an empty body still counts as human, but a
  // bare "Human:" does not.
  const std::vector<Case> cases = {
      {{u"touch.slapped: ouch"}, false, true, true},
      {{u"human.returned: back", u"Human: hi"}, true, false, true},
      {{u"Human: hi", u"game.won: a win"}, false, false, false},
      {{u"Human: "}, false, false, true},
      {{u"Human:"}, false, false, false},
      {{u"touch.Stroked: x"}, false, false, false},
      {{u"touch.stroked:x"}, false, false, false},
      {{u" touch.slapped: x"}, false, false, false},
      {{u"ball.kicked: x"}, true, false, true},
      {{u"ball.thrown: x"}, false, false, false},
  };
  for (const auto& c : cases) {
    Pending pending(c.lines);
    // The messages name the first line so a failing case can be identified.
    EXPECT_EQ(pending.request.positive, c.positive) << std::string(c.lines[0].begin(), c.lines[0].end());
    EXPECT_EQ(pending.request.slapped, c.slapped) << std::string(c.lines[0].begin(), c.lines[0].end());
    EXPECT_EQ(pending.request.all_human, c.all_human) << std::string(c.lines[0].begin(), c.lines[0].end());
  }
}

TEST(AppraisalQueue, Results) {
  struct Case {
    std::vector<std::u16string> lines;
    std::u16string answer;
    std::u16string status;
    std::u16string deltas;  // emotion_levels_json, empty when none
  };
  // The deltas are target minus current: fear 0.4 − 0.28 = 0.12, and awe 0.5 − 0.12 = 0.38 is
  // capped at 0.25. Trust moves at most 0.025 either way. A positive trust delta is kept for the
  // stroke but not for plain talk. The negative ones are expected to apply only in the listed
  // combinations of harm flag and lines.
  const std::vector<Case> cases = {
      {{u"Human: hi"}, u"```json\n{\"emotions\":{\"fear\":0.4}}\n```", u"applied", u"{\"fear\":0.12}"},
      {{u"Human: hi"}, u"[{\"emotion\":\"fear\",\"value\":0.4}]", u"unchanged", u""},
      {{u"Human: hi"}, u"I feel great!", u"failed", u""},
      {{u"Human: hi"}, u"{\"emotions\":{\"fear\":0.4}} and that is all", u"applied", u"{\"fear\":0.12}"},
      {{u"touch.stroked: a stroke"}, u"{\"trustDelta\":0.3}", u"applied", u"{\"trust\":0.025}"},
      {{u"Human: hi"}, u"{\"trustDelta\":0.3}", u"unchanged", u""},
      {{u"Human: hi"}, u"{\"emotions\":{\"awe\":0.5},\"trustDelta\":0.3}", u"applied", u"{\"awe\":0.25}"},
      {{u"Human: go away", u"touch.poked: a poke"},
       u"{\"trustDelta\":-0.1,\"harm\":true}",
       u"applied",
       u"{\"trust\":-0.025}"},
      {{u"Human: go away"}, u"{\"trustDelta\":-0.1,\"harm\":false}", u"unchanged", u""},
      {{u"Human: go away", u"game.lost: a loss"}, u"{\"trustDelta\":-0.1,\"harm\":true}", u"unchanged", u""},
      {{u"touch.slapped: a slap"}, u"{\"trustDelta\":-0.1}", u"applied", u"{\"trust\":-0.025}"},
      {{u"game.lost: a loss"}, u"{\"trustDelta\":0}", u"applied", u"{\"trust\":0}"},
  };
  for (const auto& c : cases) {
    Pending pending(c.lines);
    const AppraisalResult result = pending.answer(c.answer);
    const std::string label(c.answer.begin(), c.answer.end());
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_EQ(result.deltas ? emotion_levels_json(*result.deltas) : u"", c.deltas) << label;
    EXPECT_EQ(result.total_ms, 12.5);
    EXPECT_EQ(result.tokens, 34u);
    // Every status here, including failed and unchanged, clears the experiences and ends the wait.
    EXPECT_TRUE(pending.queue.experiences().empty()) << label;
    EXPECT_FALSE(pending.queue.awaiting());
  }
}

TEST(AppraisalQueue, AnswersThatRemoveNothing) {
  {
    Pending pending({u"Human: hi"});
    // This add changes the generation after the request was built, so the answer is ignored. The
    // status is empty and both experiences stay.
    pending.queue.add_experience(u"later", u"Human: more", 2000);
    const auto result = pending.answer(u"{\"emotions\":{\"fear\":0.9}}");
    EXPECT_EQ(result.status, u"");
    EXPECT_FALSE(result.deltas);
    EXPECT_EQ(keys_of(pending.queue), (std::vector<std::u16string>{u"k0", u"later"}));
  }
  {
    Pending pending({u"Human: hi"});
    // With the last flag set, the answer is ignored, the experience is kept and the wait still
    // ends.
    const auto result = pending.queue.apply_result(pending.request, false, u"{\"fear\":0.9}", kLevels, 1, 1, true);
    EXPECT_EQ(result.status, u"");
    EXPECT_EQ(pending.queue.experiences().size(), 1u);
    EXPECT_FALSE(pending.queue.awaiting());
  }
  {
    Pending pending({u"Human: hi"});
    // With the second flag set, the status is "skipped" and nothing is removed.
    const auto result = pending.queue.apply_result(pending.request, true, u"", kLevels, 1, 1, false);
    EXPECT_EQ(result.status, u"skipped");
    EXPECT_EQ(pending.queue.experiences().size(), 1u);
  }
  {
    Pending pending({u"Human: hi", u"Human: there"});
    // Rewriting k1 after the request makes the time-out no longer match, so the status is empty
    // and both experiences stay.
    pending.queue.add_experience(u"k1", u"Human: changed", 2000);
    EXPECT_EQ(pending.queue.on_timeout(pending.request).status, u"");
    EXPECT_EQ(pending.queue.experiences().size(), 2u);
  }
  {
    // A time-out of the current request drops its experiences but not ones that came with the same key set.
    Pending pending({u"Human: hi", u"Human: there"});
    EXPECT_EQ(pending.queue.on_timeout(pending.request).status, u"timeout");
    EXPECT_TRUE(pending.queue.experiences().empty());
    EXPECT_FALSE(pending.queue.awaiting());
  }
}

}  // namespace
}  // namespace pimlet
