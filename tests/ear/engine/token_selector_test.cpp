/*
 * Checks select_token, which picks the next token id from a row of logits given the history and
 * QwenTranscriptionOptions: repetition penalty, a no-repeat n-gram ban, a greedy or sampled
 * choice, and its refusals. Selector owns the logits and the two scratch buffers each call
 * borrows, a float work row and byte flags. Tests read work afterwards to see the adjusted scores
 * and require the flags to come back all zero. Sampling draws come from a UniformSource;
 * uniform_draw turns one 32-bit generator word into a float in a fixed range, and
 * make_uniform_source runs it over MT19937.
 */
#include "ear/engine/token_selector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <algorithm>

namespace pimlet::ear {
namespace {

struct Selector {
  // Every logit starts at zero, so a test only needs to set the ids it cares about.
  std::vector<float> logits = std::vector<float>(kVocabularySize, 0.0F);
  std::vector<float> work = std::vector<float>(kVocabularySize);
  std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(kVocabularySize, 0);

  std::int32_t pick(const std::vector<std::int32_t>& history, const QwenTranscriptionOptions& options,
                    const UniformSource& uniform = {}) {
    return select_token(logits.data(), history, options, uniform, {work.data(), seen.data()});
  }
  // After every call the flags must be back at zero, so the same buffers serve the next pick.
  bool seen_clear() const {
    return std::all_of(seen.begin(), seen.end(), [](std::uint8_t f) { return f == 0; });
  }
};

// A penalty of 1.0 leaves logits unchanged. The default temperature needs no uniform source, since
// NgramBan picks without one.
QwenTranscriptionOptions plain() {
  QwenTranscriptionOptions o;
  o.repetition_penalty = 1.0F;
  return o;
}

TEST(SelectToken, RepetitionPenaltyOncePerDistinctToken) {
  Selector s;
  s.logits[7] = 2.0F;
  s.logits[8] = -2.0F;
  s.logits[9] = 1.0F;
  auto options = plain();
  options.repetition_penalty = 1.05F;
  options.no_repeat_ngram_size = 1000;  // not greedy, so the work buffer is left as the ban leaves it
  // 7 appears three times but is penalised once. The ids -4 and 200000 lie outside the vocabulary
  // and must be skipped without error.
  const std::vector<std::int32_t> history = {7, 8, 7, 7, -4, 200000};
  EXPECT_EQ(s.pick({}, options), 7);
  s.pick(history, options);
  // A positive logit is divided, giving 2 / 1.05 ≈ 1.905; a negative one is multiplied, giving
  // −2.1. Either way the score moves down.
  EXPECT_FLOAT_EQ(s.work[7], 2.0F / 1.05F);
  EXPECT_FLOAT_EQ(s.work[8], -2.0F * 1.05F);
  EXPECT_EQ(s.work[9], 1.0F);  // outside the history
  EXPECT_TRUE(s.seen_clear());
  // Greedy: 7's penalised value still beats 9.
  EXPECT_EQ(s.pick(history,
                   [] {
                     auto o = plain();
                     o.repetition_penalty = 1.05F;
                     return o;
                   }()),
            7);
  EXPECT_TRUE(s.seen_clear());
}

TEST(SelectToken, NgramBan) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::uint64_t n;
    std::vector<std::int32_t> history;
    std::vector<std::int32_t> banned;
    std::vector<std::int32_t> kept;
  } cases[] = {
      {2, {5, 9, 5}, {9}, {5}},
      {1, {5, 9, 5}, {5, 9}, {3}},
      {3, {1, 2, 3, 1, 2}, {3}, {1, 2}},
      {3, {1, 2}, {}, {1, 2, 3}},  // shorter than n
  };
  for (const auto& c : cases) {
    Selector s;
    // Logits of 10 − id make id 0 the best unless it is banned.
    for (int id = 0; id < 10; ++id) s.logits[id] = static_cast<float>(10 - id);
    auto options = plain();
    options.no_repeat_ngram_size = c.n;
    // With n = 2, the last token 5 was once followed by 9, so 9 is banned. With n = 3, the last
    // pair 1, 2 was followed by 3. With n = 1, every id in the history is banned.
    const std::int32_t picked = s.pick(c.history, options);
    for (const auto id : c.banned) EXPECT_EQ(s.work[id], -inf) << "n " << c.n << " id " << id;
    for (const auto id : c.kept) EXPECT_NE(s.work[id], -inf) << "n " << c.n << " id " << id;
    // The pick must be the highest remaining score, so banned ids never win.
    EXPECT_EQ(s.work[picked], *std::max_element(s.work.begin(), s.work.end()));
  }
}

TEST(SelectToken, SamplingAndTheUniformSource) {
  Selector s;
  s.logits[3] = 5.0F;
  auto options = plain();
  options.temperature = 0.7F;
  // Equal draws: the logits decide.
  EXPECT_EQ(s.pick({}, options, [] { return 0.5F; }), 3);

  // A draw of exactly 1.0 from a source gives its token a large but finite score: a logit of -30
  // never beats one of 50, even against the smallest draw the source may give there.
  std::fill(s.logits.begin(), s.logits.end(), -30.0F);
  s.logits[0] = 50.0F;
  for (const float at_zero : {0.5F, 0.000001F}) {
    // j counts calls to the source, so the 151,001st draw is exactly 1.0 and the first is at_zero.
    // Id 0 must still win with 50 against −30.
    std::uint32_t j = 0;
    EXPECT_EQ(s.pick({}, options,
                     [&] {
                       const std::uint32_t id = j++;
                       return id == 151000 ? 1.0F : id == 0 ? at_zero : 0.5F;
                     }),
              0)
        << at_zero;
  }

  // The source's draw is monotone in the generator's output, so its top value bounds every draw:
  // it stays below 1.0 for the largest output, and the bottom is the range's least value.
  EXPECT_LT(uniform_draw(0xFFFFFFFFU), 1.0F);
  EXPECT_EQ(uniform_draw(0xFFFFFFFFU), std::nextafter(1.0F, 0.0F));
  EXPECT_EQ(uniform_draw(0), 0.000001F);
  EXPECT_TRUE(std::isfinite(-std::log(-std::log(uniform_draw(0xFFFFFFFFU)))));
  float previous = 0.0F;
  // The top 2^20 words stepped by 256 give 4096 steps plus the endpoint. w is 64-bit so the loop
  // can pass 0xFFFFFFFF and stop without wrapping.
  for (std::uint64_t w = 0xFFFFFFFFULL - (1ULL << 20); w <= 0xFFFFFFFFULL; w += 256) {  // the top 4,097 steps
    const float u = uniform_draw(static_cast<std::uint32_t>(w));
    ASSERT_LT(u, 1.0F) << w;
    ASSERT_GE(u, previous) << w;
    previous = u;
  }

  // The real source is that draw over MT19937: the same seed gives the same sequence.
  auto a = make_uniform_source(1), b = make_uniform_source(1), c = make_uniform_source();
  std::mt19937 generator(1);
  for (int i = 0; i < 100000; ++i) {
    const float u = a();
    ASSERT_EQ(u, uniform_draw(static_cast<std::uint32_t>(generator())));
    ASSERT_EQ(u, b());
    const float v = c();
    ASSERT_TRUE(v >= 0.000001F && v < 1.0F) << v;
  }
  // The real source must drive a pick without error.
  EXPECT_GE(s.pick({}, options, make_uniform_source(5)), 0);
}

TEST(SelectToken, RefusedInput) {
  Selector s;
  // 4097 entries, one past the longest history accepted.
  const std::vector<std::int32_t> long_history(4097, 1);
  const auto with = [](auto change) {
    auto o = plain();
    change(o);
    return o;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Limits probed: 4097 new tokens or n-gram size, a penalty below 1 or NaN, a negative
  // temperature, null logits and an over-long history. Draws of 0, NaN and above 1 are also
  // refused, while exactly 1.0 passes in the sampling test.
  const struct {
    const char* name;
    QwenTranscriptionOptions options;
    bool no_logits;
    bool long_history;
    UniformSource uniform;
    const char* message;
  } cases[] = {
      {"tokens", with([](auto& o) { o.max_new_tokens = 4097; }), false, false, {}, "invalid generation options"},
      {"ngram", with([](auto& o) { o.no_repeat_ngram_size = 4097; }), false, false, {}, "invalid generation options"},
      {"penalty", with([](auto& o) { o.repetition_penalty = 0.9F; }), false, false, {}, "invalid generation options"},
      {"NaN penalty",
       with([=](auto& o) { o.repetition_penalty = nan; }),
       false,
       false,
       {},
       "invalid generation options"},
      {"temperature", with([](auto& o) { o.temperature = -0.1F; }), false, false, {}, "invalid generation options"},
      {"no logits", plain(), true, false, {}, "invalid selector input extent"},
      {"history", plain(), false, true, {}, "invalid selector input extent"},
      {"no source",
       with([](auto& o) { o.temperature = 1.0F; }),
       false,
       false,
       {},
       "sampling requires a uniform source"},
      {"zero draw", with([](auto& o) { o.temperature = 1.0F; }), false, false, [] { return 0.0F; },
       "uniform draw outside production range"},
      {"NaN draw", with([](auto& o) { o.temperature = 1.0F; }), false, false, [=] { return nan; },
       "uniform draw outside production range"},
      {"draw above 1", with([](auto& o) { o.temperature = 1.0F; }), false, false, [] { return 1.0001F; },
       "uniform draw outside production range"},
  };
  for (const auto& c : cases) {
    try {
      // Every refusal here must be invalid_argument; any other exception type escapes this catch
      // and fails the test.
      select_token(c.no_logits ? nullptr : s.logits.data(), c.long_history ? long_history : std::vector<std::int32_t>{},
                   c.options, c.uniform, {s.work.data(), s.seen.data()});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace pimlet::ear
