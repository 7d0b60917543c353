/*
 * Tests for the Gemma sampler, its SIMD kernels and the Gemma policy. The kernel tests run each
 * build the processor supports against the scalar build and compare results bit for bit, on rows
 * full of NaN, infinities, ties and very large values. The sampler tests check that greedy choice,
 * sampling and sampling among ids give the same token at every level. They also check that invalid
 * input raises std::invalid_argument with fixed messages in a fixed order. The policy tests check
 * its masks and the first-token temperature rules. Every random row comes from a seeded
 * std::mt19937, so a failure reproduces.
 */
#include "brain/sampling/gemma_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain/sampling/gemma_policy.h"
#include "brain/sampling/sampler_kernels.h"

namespace pimlet {
namespace {

// Every row handed to the sampler or kernels here has this many entries. The cases index as high
// as 262000, so it must exceed that.
constexpr std::size_t width = GemmaSampler::width;
constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

using Row = std::vector<float>;

// Returns the std::invalid_argument message, or an empty string when fn returns normally, so an
// expected "" asserts that the call succeeds. Any other exception type escapes and fails the test.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// The builds this processor can run; AVX2 only where it is usable.
std::vector<SimdLevel> levels() {
  // Scalar and SSE2 are assumed runnable on every processor these tests run on.
  std::vector<SimdLevel> result = {SimdLevel::scalar, SimdLevel::sse2};
  if (cpu_simd_level() == SimdLevel::avx2) result.push_back(SimdLevel::avx2);
  return result;
}

const char* name(SimdLevel level) {
  // Used only to label failure messages.
  return level == SimdLevel::avx2 ? "avx2" : level == SimdLevel::sse2 ? "sse2" : "scalar";
}

// Random logits with the awkward values mixed in: NaN, both infinities, ties and, with huge,
// values near the largest float (large enough that adding a -1e30 bias rounds to nothing).
Row random_row(std::mt19937& rng, std::size_t n, double nan_share, double minus_inf_share, double plus_inf_share,
               bool huge = true) {
  // Ordinary logits come from a normal distribution with standard deviation 4, so most lie within
  // about ±12.
  std::normal_distribution<float> normal(0.0f, 4.0f);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  Row row(n);
  for (float& v : row) {
    // One draw picks the category, and the shares are cumulative. For example, shares 0.05, 0.05,
    // 0.001 give NaN below 0.05, -inf below 0.1 and +inf below 0.101. Above 0.995 comes a huge
    // value, above 0.99 the tie value, and otherwise a normal value. With shares summing to 1.0
    // (0.5, 0.5), every draw falls in the NaN or -inf branch.
    const double p = pick(rng);
    if (p < nan_share)
      v = nan;
    else if (p < nan_share + minus_inf_share)
      v = -inf;
    else if (p < nan_share + minus_inf_share + plus_inf_share)
      v = inf;
    else if (p > 0.995)
      v = huge ? 3e38f : 1e6f;
    else if (p > 0.99)
      v = 12.5f;  // ties
    else
      v = normal(rng);
  }
  return row;
}

Row random_bias(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  Row bias(n);
  for (float& b : bias) {
    const double p = pick(rng);
    // About 30% blocked, 5% NaN, 25% the draw itself (a value in [0.35, 0.6)) and the remaining
    // 40% zero.
    b = p < 0.3 ? GemmaPolicy::blocked : p < 0.35 ? nan : p < 0.6 ? static_cast<float>(p) : 0.0f;
  }
  return bias;
}

// The approximation must be exactly 1 at 0 and exactly 0 at -88 and below. It must still be
// positive at -86, and within a relative 5e-6 of std::exp from -86 up to 88.7.
TEST(ExpApprox, ExactPointsAndAccuracy) {
  EXPECT_EQ(exp_approx(0.0f), 1.0f);
  EXPECT_EQ(exp_approx(-88.0f), 0.0f);
  EXPECT_EQ(exp_approx(-104.0f), 0.0f);
  EXPECT_GT(exp_approx(-86.0f), 0.0f);
  for (const float x : {-86.0f, -50.0f, -10.0f, -1.0f, -0.3466f, -0.1f, 0.1f, 0.5f, 1.0f, 10.0f, 40.0f, 88.7f}) {
    const double expected = std::exp(static_cast<double>(x));
    EXPECT_NEAR(exp_approx(x) / expected, 1.0, 5e-6) << x;
  }
}

// Every build of every kernel gives the scalar build's bits, on rows of any length.
TEST(SamplerKernels, BuildsAgreeWithScalar) {
  // A fixed seed keeps every generated row the same from run to run.
  std::mt19937 rng(7);
  const SamplerKernels& ref = scalar_sampler_kernels;
  // The lengths sit just below, on and just above multiples of 8, 16, 32, 64 and 128, so every
  // vector-tail and 64-entry block boundary is crossed. The list also includes the empty row and a
  // full-width row.
  const std::size_t lengths[] = {0,  1,  3,  7,   8,   15,  16,  17,   31,   32,   33,
                                 63, 64, 65, 127, 128, 129, 200, 1000, 4101, width};
  // Scales below 1, above 1 and near 0 change which entries round together, so matching bits here
  // means the builds multiply in the same order.
  const float scales[] = {1.0f, 0.37f, 2.5f, 1e-3f};
  for (const SimdLevel level : levels()) {
    const SamplerKernels& k = sampler_kernels(level);
    for (const std::size_t n : lengths) {
      for (int variant = 0; variant < 4; ++variant) {
        // Variant 0: plain; 1: NaN and -inf; 2: with +inf; 3: nothing but NaN and -inf.
        Row logits = variant == 3 ? random_row(rng, n, 0.5, 0.5, 0.0)
                                  : random_row(rng, n, variant >= 1 ? 0.05 : 0.0, variant >= 1 ? 0.05 : 0.0,
                                               variant == 2 ? 0.001 : 0.0);
        const Row bias = random_bias(rng, n);
        // Each row is checked both without a bias (null pointer) and with one.
        for (const float* b : {static_cast<const float*>(nullptr), bias.data()}) {
          for (const float s : scales) {
            const std::string where = std::string(name(level)) + " n=" + std::to_string(n) +
                                      " variant=" + std::to_string(variant) + (b ? " bias" : "") +
                                      " s=" + std::to_string(s);
            const float m = ref.max_scaled(logits.data(), b, s, n);
            EXPECT_EQ(k.max_scaled(logits.data(), b, s, n), m) << where;
            const ArgMax a = ref.argmax_scaled(logits.data(), b, s, n);
            const ArgMax got = k.argmax_scaled(logits.data(), b, s, n);
            EXPECT_EQ(got.index, a.index) << where;
            EXPECT_EQ(got.value, a.value) << where;
            // The exp sums are only compared when the maximum is finite. This skips rows made only
            // of NaN and -inf, and rows holding +inf.
            if (!std::isfinite(m)) continue;
            // Room for one sum per 64-entry block plus one, e.g. n=129 gives 3 slots. The -1 fill
            // makes any slot a build leaves unwritten still compare equal to the scalar build's.
            Row ref_sums(n / 64 + 1, -1.0f), sums(n / 64 + 1, -1.0f);
            const float total = ref.block_exp_sums(logits.data(), b, s, m, n, ref_sums.data());
            // Comparing bit patterns rather than floats catches a differing sign of zero or a
            // one-ulp rounding difference.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(k.block_exp_sums(logits.data(), b, s, m, n, sums.data())),
                      std::bit_cast<std::uint32_t>(total))
                << where;
            for (std::size_t i = 0; i < ref_sums.size(); ++i)
              ASSERT_EQ(std::bit_cast<std::uint32_t>(sums[i]), std::bit_cast<std::uint32_t>(ref_sums[i]))
                  << where << " block " << i;
          }
        }
      }
    }
    // exp_block over every short length, with values beyond both clamps.
    Row x = {0.0f, -0.0f, 1.0f, -1.0f,  88.7f,  88.8f,   1000.0f,  -103.9f, -104.0f, -1e9f,
             inf,  -inf,  nan,  -87.0f, -86.9f, 0.3465f, -0.3466f, 3.0f,    20.25f,  -60.5f};
    // Random inputs well beyond both ends of exp_approx's range fill the list out to 70 entries.
    std::uniform_real_distribution<float> spread(-120.0f, 100.0f);
    while (x.size() < 70) x.push_back(spread(rng));
    // Every count from 0 to 70 is tried, so each possible tail length of every build is exercised.
    for (std::size_t count = 0; count <= x.size(); ++count) {
      // One extra slot past count, filled with 7, acts as a sentinel that no build may overwrite.
      Row expected(count + 1, 7.0f), got(count + 1, 7.0f);
      ref.exp_block(x.data(), expected.data(), count);
      k.exp_block(x.data(), got.data(), count);
      for (std::size_t i = 0; i <= count; ++i)  // the entry past the end stays untouched
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << name(level) << " count " << count << " entry " << i;
    }
  }
}

// Argmax must pick the lowest index among equal maxima, whichever SIMD lane or chunk holds them.
// All -inf or all NaN gives index 0. NaN loses to -inf. +inf ties break by index. -0 and +0 count
// as equal, so the lower index 600 wins.
TEST(SamplerKernels, ArgmaxTiesAndEmptyRows) {
  const struct {
    const char* name;
    std::function<void(Row&)> shape;
    std::size_t expected;
  } cases[] = {
      {"equal maxima in different lanes",
       [](Row& r) {
         r[37] = 9.0f;
         r[5] = 9.0f;
         r[70000] = 9.0f;
       },
       5},
      {"maximum in the tail only", [](Row& r) { r[width - 1] = 1.0f; }, width - 1},
      {"all minus infinity", [](Row& r) { std::fill(r.begin(), r.end(), -inf); }, 0},
      {"all NaN", [](Row& r) { std::fill(r.begin(), r.end(), nan); }, 0},
      {"NaN and one minus infinity",
       [](Row& r) {
         std::fill(r.begin(), r.end(), nan);
         r[300] = -inf;
       },
       300},
      {"plus infinity twice",
       [](Row& r) {
         r[12] = inf;
         r[9] = inf;
       },
       9},
      {"equal maxima in different chunks",
       [](Row& r) {
         r[1000] = 9.0f;
         r[300] = 9.0f;
         r[262000] = 9.0f;
       },
       300},
      {"a later lane higher than its own lanes only",
       [](Row& r) {
         // Index 8 holds the row maximum; 263 and 519 only beat the other entries of their own
         // lanes, so a build that keeps a lane's best instead of the row's best would pick
         // wrongly.
         r[8] = 9.0f;
         r[263] = 8.0f;
         r[519] = 8.5f;
       },
       8},
      {"the maximum rising chunk after chunk",
       [](Row& r) {
         // Maxima at 1, 301, …, 11701 rise from 0 to 39, so the best must be replaced in every
         // chunk; the last one wins.
         for (std::size_t i = 0; i < 40; ++i) r[i * 300 + 1] = float(i);
       },
       39 * 300 + 1},
      {"minus zero before plus zero",
       [](Row& r) {
         std::fill(r.begin(), r.end(), -inf);
         r[700] = 0.0f;
         r[600] = -0.0f;
       },
       600},
  };
  for (const SimdLevel level : levels()) {
    for (const auto& c : cases) {
      // The -2 background sits below every value the cases set, except where a case fills the
      // whole row.
      Row row(width, -2.0f);
      c.shape(row);
      const ArgMax got = sampler_kernels(level).argmax_scaled(row.data(), nullptr, 1.0f, width);
      EXPECT_EQ(got.index, c.expected) << name(level) << ": " << c.name;
      const ArgMax scalar = scalar_sampler_kernels.argmax_scaled(row.data(), nullptr, 1.0f, width);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.value), std::bit_cast<std::uint32_t>(scalar.value))
          << name(level) << ": " << c.name;
    }
  }
}

// The sampler's three choices agree at every SIMD level on rows with NaN and infinities.
TEST(GemmaSampler, SameTokenAtEveryLevel) {
  std::mt19937 rng(11);
  GemmaSampler sampler;
  // Negative and zero temperatures are greedy. 1e-40 makes 1/t overflow float, which the Choices
  // test shows also ends in greedy. 1000 nearly flattens the row.
  const double temperatures[] = {-1.0, 0.0, 1e-40, 0.05, 0.3, 0.7, 1.0, 5.0, 1000.0};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int r = 0; r < 8; ++r) {
    // Rows cycle through three mixes: a few NaN and -inf, about 1% finite with the rest NaN or
    // -inf, and, every fourth row, a rare +inf as well.
    const Row logits = r % 4 == 3   ? random_row(rng, width, 0.01, 0.01, 0.00001)
                       : r % 4 == 2 ? random_row(rng, width, 0.5, 0.49, 0.0)
                                    : random_row(rng, width, 0.02, 0.02, 0.0);
    const Row bias = random_bias(rng, width);
    for (const float* b : {static_cast<const float*>(nullptr), bias.data()}) {
      const std::int32_t greedy = sampler.greedy(logits.data(), b, SimdLevel::scalar);
      for (const SimdLevel level : levels())
        EXPECT_EQ(sampler.greedy(logits.data(), b, level), greedy) << name(level) << " row " << r;
      for (const double t : temperatures) {
        // The draws cover the bottom edge, simple fractions, a value just under 1 and two random
        // ones.
        for (const double draw : {0.0, 0.25, 0.5, 0.9999999, uniform(rng), uniform(rng)}) {
          const std::int32_t expected = sampler.sample(logits.data(), b, t, draw, SimdLevel::scalar);
          for (const SimdLevel level : levels())
            EXPECT_EQ(sampler.sample(logits.data(), b, t, draw, level), expected)
                << name(level) << " row " << r << " t=" << t << " draw=" << draw;
        }
      }
    }
  }
}

// Sampling among ids is sampling over the whole row with every other id blocked, whatever the
// order of the ids and at every SIMD level of the whole-row sampler.
TEST(GemmaSampler, AmongIdsMatchesAMaskedRow) {
  std::mt19937 rng(23);
  GemmaSampler sampler;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int r = 0; r < 10; ++r) {
    // Huge values are left out because a blocked bias can round away next to values near the
    // largest float, and then the masked row would not block them.
    const Row logits = random_row(rng, width, 0.02, 0.02, 0.0, false);
    std::vector<std::int32_t> ids;
    // Row 0 keeps every id, row 1 about half, rows 2–4 about 0.1% and the rest about 0.003%, so
    // very sparse id lists are covered.
    const double keep = r == 0 ? 1.0 : r == 1 ? 0.5 : r < 5 ? 0.001 : 0.00003;
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(width); ++id)
      if (uniform(rng) < keep) ids.push_back(id);
    // Guarantees at least one id, since an empty id list is refused with the ids message.
    if (ids.empty()) ids.push_back(4242);
    // Every id outside the list gets the blocked bias; listed ids get 0, so the masked row must
    // yield the same token.
    Row mask(width, GemmaPolicy::blocked);
    for (const std::int32_t id : ids) mask[static_cast<std::size_t>(id)] = 0.0f;
    std::vector<std::int32_t> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const double t : {0.0, 0.2, 1.0, 3.0}) {
      for (const double draw : {0.0, 0.5, 0.999, uniform(rng), uniform(rng)}) {
        const std::int32_t among = sampler.sample_among(logits.data(), ids, t, draw);
        EXPECT_EQ(sampler.sample_among(logits.data(), shuffled, t, draw), among) << "row " << r;
        for (const SimdLevel level : levels())
          EXPECT_EQ(sampler.sample(logits.data(), mask.data(), t, draw, level), among)
              << name(level) << " row " << r << " ids " << ids.size() << " t=" << t << " draw=" << draw;
      }
    }
  }
}

TEST(GemmaSampler, InputChecks) {
  GemmaSampler sampler;
  const Row logits(width, 0.0f);
  const std::string temperature = "Invalid Gemma sampling input", draw = "Invalid sampler draw",
                    ids = "Invalid sampler ids";
  const std::vector<std::int32_t> good = {1, 2, 3};
  const struct {
    const char* name;
    double t, d;
    std::vector<std::int32_t> ids;
    std::string expected;
  } cases[] = {
      {"fine", 0.7, 0.5, good, ""},
      {"greedy still checks the draw", 0.0, 1.0, good, draw},
      {"negative temperature still checks the draw", -2.0, -0.1, good, draw},
      {"NaN draw", 0.7, std::nan(""), good, draw},
      {"draw just below 1", 0.7, std::nextafter(1.0, 0.0), good, ""},
      {"infinite temperature", std::numeric_limits<double>::infinity(), 0.5, good, temperature},
      {"NaN temperature before the draw", std::nan(""), 2.0, good, temperature},
      {"no ids", 0.7, 0.5, {}, ids},
      {"repeated id", 0.7, 0.5, {4, 9, 4}, ids},
      {"negative id", 0.7, 0.5, {-1, 3}, ids},
      {"id 262,144", 0.7, 0.5, {262144}, ids},
      {"id 262,143", 0.7, 0.5, {262143}, ""},
      {"draw checked before ids", 0.7, 1.5, {}, draw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { sampler.sample_among(logits.data(), c.ids, c.t, c.d); }), c.expected) << c.name;
    // The whole-row sampler takes no ids, so cases that expect the ids message are skipped for it.
    if (c.expected != ids) {
      EXPECT_EQ(failure([&] { sampler.sample(logits.data(), nullptr, c.t, c.d); }), c.expected) << c.name;
    }
  }
  // width+1 ids (all zero, so also repeated) must be refused with the ids message.
  const std::vector<std::int32_t> too_many(width + 1, 0);
  EXPECT_EQ(failure([&] { sampler.sample_among(logits.data(), too_many, 0.5, 0.5); }), ids);
}

TEST(GemmaSampler, Choices) {
  GemmaSampler sampler;
  // Two equal favourites far apart, everything else without weight at ordinary temperatures.
  const auto pair_row = [](Row& r) {
    // At temperature 1, -1000 against 0 gives a weight that underflows to zero. Only ids 10 and
    // 70000 carry weight, each half of the total.
    std::fill(r.begin(), r.end(), -1000.0f);
    r[10] = 0.0f;
    r[70000] = 0.0f;
  };
  const struct {
    const char* name;
    std::function<void(Row&)> shape;
    double t, draw;
    std::int32_t expected;
  } cases[] = {
      {"temperature 0 is greedy, lowest index among ties",
       [](Row& r) {
         r[50] = 3.0f;
         r[20] = 3.0f;
       },
       0.0, 0.7, 20},
      {"negative temperature is greedy", [](Row& r) { r[50] = 3.0f; }, -1.0, 0.7, 50},
      {"1/temperature overflows: greedy",
       [](Row& r) {
         // t = 1e-39 makes 1/t overflow float; the greedy choice 50 must come back even though
         // draw 0.99 would otherwise favour other tokens.
         r[50] = 3.0f;
         r[60] = 2.9f;
       },
       1e-39, 0.99, 50},
      {"all NaN: greedy gives 0", [](Row& r) { std::fill(r.begin(), r.end(), nan); }, 1.0, 0.5, 0},
      {"plus infinity wins",
       [](Row& r) {
         // Both +inf entries win over everything else, and the lower index is returned.
         r[900] = inf;
         r[901] = inf;
       },
       1.0, 0.99, 900},
      {"draw 0 takes the first weighted token", pair_row, 1.0, 0.0, 10},
      {"draw below half takes the first", pair_row, 1.0, 0.4999, 10},
      {"draw on the prefix sum moves on", pair_row, 1.0, 0.5, 70000},
      {"draw near 1 takes the last", pair_row, 1.0, 0.9999999, 70000},
      {"weightless NaN entries are skipped",
       [](Row& r) {
         std::fill(r.begin(), r.end(), nan);
         // NaN entries get no weight, so the only real value, at id 64, is drawn whatever the
         // draw.
         r[64] = 1.0f;
       },
       1.0, 0.3, 64},
  };
  for (const auto& c : cases) {
    Row row(width, 0.0f);
    c.shape(row);
    for (const SimdLevel level : levels())
      EXPECT_EQ(sampler.sample(row.data(), nullptr, c.t, c.draw, level), c.expected) << name(level) << ": " << c.name;
  }
  Row tie(width, 0.0f);
  // Ties at 3, 8 and 100; greedy must return the lowest, 3.
  tie[8] = tie[3] = tie[100] = 5.0f;
  EXPECT_EQ(sampler.greedy(tie.data(), nullptr), 3);
  // The ids are listed out of order, yet greedy choice among them still returns the smallest tied
  // id, 3.
  const std::vector<std::int32_t> ids = {100, 8, 3};
  EXPECT_EQ(sampler.sample_among(tie.data(), ids, 0.0, 0.5), 3);
  Row nans(width, nan);
  EXPECT_EQ(sampler.sample_among(nans.data(), ids, 1.0, 0.5), 3);  // greedy among: smallest id
}

// A banned token has weight exactly 0 with finite logits of a model's range, even when the
// temperature flattens everything else; a plus infinity still wins through the mask.
TEST(GemmaSampler, BannedTokensAreNeverDrawn) {
  // Random finite logits without huge values are used so that the blocked bias is not lost to
  // rounding.
  std::mt19937 rng(5);
  GemmaSampler sampler;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Row logits = random_row(rng, width, 0.0, 0.0, 0.0, false);
  Row mask(width, 0.0f);
  // Every even id is blocked. Each multiple of 1000 is even, so the 1e6 favourites are all banned.
  // Even at t = 1000 their scaled value, 1000, must not outweigh the mask.
  for (std::size_t i = 0; i < width; i += 2) mask[i] = GemmaPolicy::blocked;  // every even id
  for (std::size_t i = 0; i < width; i += 1000) logits[i] = 1e6f;             // banned favourites
  for (const SimdLevel level : levels()) {
    for (const double t : {0.0, 1.0, 50.0, 1000.0}) {
      for (int i = 0; i < 80; ++i) {
        const std::int32_t token = sampler.sample(logits.data(), mask.data(), t, uniform(rng), level);
        ASSERT_EQ(token % 2, 1) << name(level) << " t=" << t;
      }
    }
  }
  // A +inf logit is not cancelled by the blocked bias, so id 1000 is drawn despite being banned.
  logits[1000] = inf;
  EXPECT_EQ(sampler.sample(logits.data(), mask.data(), 1000.0, 0.5), 1000);
}

// Rows are 0, 3, …, 297. The cases require a finite boost, checked before anything else, and at
// least 64 rows (63 fail). They require a non-empty tone list, and no more bans or tones than
// rows. Rows must be unique ids within 0–262143. Bans and tones must be unique members of the
// rows, and a token may be both a ban and a tone.
TEST(GemmaPolicy, ConstructionChecks) {
  std::vector<std::int32_t> rows(100);
  for (std::int32_t i = 0; i < 100; ++i) rows[static_cast<std::size_t>(i)] = i * 3;
  const std::vector<std::int32_t> bans = {3, 6}, tones = {6, 9};
  const std::string meta = "Invalid Gemma policy metadata", row = "Invalid/duplicate Gemma row",
                    token = "Invalid/duplicate Gemma policy token";
  auto with = [](std::vector<std::int32_t> v, std::size_t at, std::int32_t id) {
    v[at] = id;
    return v;
  };
  const struct {
    const char* name;
    double boost;
    std::vector<std::int32_t> rows, bans, tones;
    std::string expected;
  } cases[] = {
      {"fine", 0.15, rows, bans, tones, ""},
      {"no bans", 0.15, rows, {}, tones, ""},
      {"a ban may be a tone", 0.15, rows, {6}, {6}, ""},
      {"infinite boost", std::numeric_limits<double>::infinity(), rows, bans, tones, "Invalid Gemma first-token boost"},
      {"NaN boost beats bad rows", std::nan(""), {}, bans, tones, "Invalid Gemma first-token boost"},
      {"63 rows", 0.15, std::vector<std::int32_t>(rows.begin(), rows.begin() + 63), bans, tones, meta},
      {"no tones", 0.15, rows, bans, {}, meta},
      {"more tones than rows", 0.15, std::vector<std::int32_t>(rows.begin(), rows.begin() + 64), bans,
       std::vector<std::int32_t>(65, 3), meta},
      {"more bans than rows", 0.15, std::vector<std::int32_t>(rows.begin(), rows.begin() + 64),
       std::vector<std::int32_t>(65, 3), tones, meta},
      {"negative row", 0.15, with(rows, 7, -1), bans, tones, row},
      {"row 262,144", 0.15, with(rows, 7, 262144), bans, tones, row},
      {"repeated row", 0.15, with(rows, 7, 0), bans, tones, row},
      {"ban that is no row", 0.15, rows, {4}, tones, token},
      {"repeated ban", 0.15, rows, {3, 3}, tones, token},
      {"tone that is no row", 0.15, rows, bans, {1}, token},
      {"repeated tone", 0.15, rows, bans, {9, 9}, token},
      {"tone 262,144", 0.15, rows, bans, {262144}, token},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { GemmaPolicy p(c.boost, c.rows, c.bans, c.tones); }), c.expected) << c.name;

  GemmaPolicy policy(0.15, rows, bans, tones);
  // Pins the exact bit pattern of blocked so the masks' value cannot change unnoticed.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(GemmaPolicy::blocked), 0xF149F2CAu);
  for (std::int32_t id = 0; id < 400; ++id) {
    // Rows are the multiples of 3 below 300. rows_mask opens exactly those; ban_mask also closes
    // the banned rows 3 and 6.
    const bool is_row = id % 3 == 0 && id < 300;
    const bool banned = id == 3 || id == 6;
    EXPECT_EQ(policy.rows_mask()[id], is_row ? 0.0f : GemmaPolicy::blocked) << id;
    EXPECT_EQ(policy.ban_mask()[id], is_row && !banned ? 0.0f : GemmaPolicy::blocked) << id;
  }
  // The last id is not a row, so the mask covers the full width.
  EXPECT_EQ(policy.rows_mask()[width - 1], GemmaPolicy::blocked);
}

TEST(GemmaPolicy, FirstToken) {
  std::vector<std::int32_t> rows(100);
  for (std::int32_t i = 0; i < 100; ++i) rows[static_cast<std::size_t>(i)] = i;
  const std::vector<std::int32_t> bans = {10}, tones = {10, 20, 30};
  // A smooth slope over the rows so the token depends on the temperature; id 10 (a banned tone)
  // stands far above everything.
  Row logits(width, 0.0f);
  // Rows 0–99 slope down by 0.05 per id, so temperature shifts which row is drawn. Id 10 at 30
  // dwarfs them all, and tones 20 and 30 sit far below at -40.
  for (std::size_t i = 0; i < 100; ++i) logits[i] = -0.05f * static_cast<float>(i);
  logits[10] = 30.0f;
  logits[20] = logits[30] = -40.0f;

  GemmaPolicy policy(0.15, rows, bans, tones);
  // This policy's sampler, with its ban mask, serves as the reference for every case.
  GemmaSampler& sampler = policy.sampler();
  const std::vector<double> draws = [] {
    std::vector<double> d;
    // 64 evenly spaced draws, (i + 0.5)/64, from 0.0078125 to 0.9921875.
    for (int i = 0; i < 64; ++i) d.push_back((i + 0.5) / 64.0);
    return d;
  }();
  const struct {
    const char* name;
    double boost, temperature, effective;
  } cases[] = {
      {"0.5 samples at 0.65", 0.15, 0.5, 0.5 + 0.15},
      {"0.9 samples at 1.0", 0.15, 0.9, 1.0},
      {"2.0 is lowered to 1.0", 0.15, 2.0, 1.0},
      {"0 stays greedy", 0.15, 0.0, 0.0},
      {"negative stays greedy", 0.15, -1.0, 0.0},
      {"a boost down to 0 is greedy", -0.5, 0.3, 0.0},
      {"no boost", 0.0, 0.4, 0.4},
  };
  for (const auto& c : cases) {
    GemmaPolicy p(c.boost, rows, bans, tones);
    for (const double d : draws) {
      EXPECT_EQ(p.sample_first(logits.data(), false, false, c.temperature, d),
                sampler.sample(logits.data(), policy.ban_mask(), c.effective, d))
          << c.name << " draw " << d;
      // With the delivery flag but a forced prefix, the first token follows the same rule as no
      // delivery.
      EXPECT_EQ(p.sample_first(logits.data(), true, true, c.temperature, d),
                sampler.sample(logits.data(), policy.ban_mask(), c.effective, d))
          << c.name << " (delivery with a forced prefix) draw " << d;
    }
  }
  // The slope makes the temperature visible: the boost changes some draws.
  int differ = 0;
  for (const double d : draws)
    differ += sampler.sample(logits.data(), policy.ban_mask(), 0.65, d) !=
              sampler.sample(logits.data(), policy.ban_mask(), 0.5, d);
  EXPECT_GT(differ, 0);

  // Delivery without a forced prefix opens with a tone, even a banned one; the masks play no part.
  for (const double d : draws) {
    // Without a forced prefix, delivery picks among the tones regardless of the ban. Id 10, at 30
    // against -40, always wins. Without delivery, id 10 is banned and never drawn.
    EXPECT_EQ(policy.sample_first(logits.data(), true, false, 0.7, d), 10) << d;
    EXPECT_NE(policy.sample_first(logits.data(), false, false, 0.7, d), 10) << d;
  }
  // On a flat row the three tones weigh the same, so 64 draws must reach each of them. token/10 -
  // 1 maps 10, 20, 30 to slots 0, 1, 2.
  Row flat(width, 0.0f);
  int seen[3] = {};
  for (const double d : draws) {
    const std::int32_t token = policy.sample_first(flat.data(), true, false, 1.0, d);
    ASSERT_TRUE(token == 10 || token == 20 || token == 30) << token;
    ++seen[token / 10 - 1];
  }
  EXPECT_GT(seen[0] * seen[1] * seen[2], 0);

  // The policy reports a NaN temperature with its own message, distinct from the sampler's.
  EXPECT_EQ(failure([&] { policy.sample_first(logits.data(), false, false, std::nan(""), 0.5); }),
            "Invalid Gemma temperature");
  EXPECT_EQ(failure([&] { policy.sample_first(logits.data(), false, false, 0.5, 1.0); }), "Invalid sampler draw");
}

}  // namespace
}  // namespace pimlet
