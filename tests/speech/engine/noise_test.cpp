/*
 * Checks the process-wide noise generator: seed_noise derives the four-word xoshiro256** state
 * from a seed through SplitMix64, next_noise_bits takes one step, and normal_noise turns two steps
 * into one normal draw by Box-Muller. Every test reseeds first, since the state persists between
 * calls and between tests.
 */
#include "speech/engine/noise.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace pimlet::pocket_tts {
namespace {

TEST(Noise, SeedingFollowsSplitMix64) {
  const struct {
    std::uint64_t seed;
    std::array<std::uint64_t, 4> state;
  } cases[] = {
      {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}},
  };
  for (const auto& c : cases) {
    seed_noise(c.seed);
    EXPECT_EQ(noise_state(), c.state);
  }
}

TEST(Noise, StepIsXoshiro256StarStar) {
  // One step by hand from a known state: the output comes from s1 before the update.
  seed_noise(0);
  const auto s = noise_state();
  const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  // xoshiro256** output: s1 times 5, rotated left by 7, times 9.
  const std::uint64_t expected_out = rotl(s[1] * 5, 7) * 9;
  std::uint64_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  // The state update applied by hand; t takes s1 before it changes.
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = rotl(s3, 45);
  EXPECT_EQ(next_noise_bits(), expected_out);
  EXPECT_EQ(noise_state(), (std::array<std::uint64_t, 4>{s0, s1, s2, s3}));
}

TEST(Noise, SameSeedSameDraws) {
  const auto draws = [](std::uint64_t seed) {
    seed_noise(seed);
    std::vector<float> v;
    for (int i = 0; i < 64; ++i) v.push_back(normal_noise(0.5f, 2.0f));
    return v;
  };
  const auto first = draws(42);
  (void)normal_noise(0.0f, 1.0f);  // the generator runs on between requests
  // Reseeding restores the same sequence even after the extra draw in between.
  EXPECT_EQ(draws(42), first);
  EXPECT_NE(draws(43), first);
  for (const float x : first) EXPECT_TRUE(std::isfinite(x));

  // Each draw takes exactly two steps while u1 stays clear of zero.
  seed_noise(7);
  const auto a = next_noise_bits(), b = next_noise_bits();
  const auto c = next_noise_bits();
  // Each uniform takes the top 53 bits scaled by 2^-53, giving a value in [0, 1).
  const float u1 = static_cast<float>(a >> 11) * 0x1p-53f, u2 = static_cast<float>(b >> 11) * 0x1p-53f;
  ASSERT_GT(u1, 1e-10f);
  seed_noise(7);
  // The draw is mean + sd x sqrt(-2 ln u1) x cos(2 pi u2), with 2 pi as the float 6.2831855.
  EXPECT_EQ(normal_noise(1.0f, 3.0f), 1.0f + 3.0f * std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2));
  // The third step is untouched, so the draw used exactly two.
  EXPECT_EQ(next_noise_bits(), c);
}

TEST(Noise, DrawsLookNormal) {
  seed_noise(12345);
  double sum = 0, squares = 0;
  constexpr int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double x = normal_noise(0.0f, 1.0f);
    sum += x;
    squares += x * x;
  }
  // Over 20000 draws the mean is within 0.05 of 0 and the mean square within 0.05 of 1.
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(squares / n, 1.0, 0.05);
}

}  // namespace
}  // namespace pimlet::pocket_tts
