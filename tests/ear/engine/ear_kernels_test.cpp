/*
 * Checks the bfloat16 rounding and float argmax kernels in every build listed by all_builds_of:
 * scalar, SSE2 and AVX2. Rounding is checked against fixed bit patterns at lengths that end inside
 * and beyond the vector blocks. It is also checked against the scalar build on random bits written
 * in place. Argmax must return the first index of the largest value, never let NaN win, and agree
 * with std::max_element, which also returns the first maximum.
 */
#include "ear/engine/ear_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/bit_compare.h"

namespace pimlet::ear {
namespace {

using RoundFn = void (*)(const float*, float*, std::uint64_t);
using ArgmaxFn = std::uint32_t (*)(const float*, std::uint64_t);

// Each entry carries a name for failure messages and an impl pointer; the loops below run whatever
// entries these lists hold.
const auto round_builds = test::all_builds_of<RoundFn>(round_to_bf16_scalar, round_to_bf16_sse2, round_to_bf16_avx2);
const auto argmax_builds = test::all_builds_of<ArgmaxFn>(argmax_f32_scalar, argmax_f32_sse2, argmax_f32_avx2);

TEST(RoundToBf16, FixedValues) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {
      {test::bits(1.0F), test::bits(1.0F)},
      {test::bits(1.00390625F), test::bits(1.0F)},       // tie, even below
      {test::bits(1.01171875F), test::bits(1.015625F)},  // tie, even above
      {test::bits(-1.01171875F), test::bits(-1.015625F)},
      {0x7F800001U, 0x7FC00000U},                        // signalling NaN turns quiet
      {0xFF812345U, 0xFFC10000U},                        // sign and high payload kept
      {0x7F7FFFFFU, 0x7F800000U},                        // beyond the largest bfloat16: infinity
      {0x7F800000U, 0x7F800000U},
      {0x80000000U, 0x80000000U},
      {0x00000001U, 0x00000000U},
  };
  // The same 37 values at every offset of the vector loops, so tails and whole blocks both see them.
  std::vector<float> in(37 * 10), want(in.size());
  // Element i repeats case i % 10, so element 23 holds case 3, the tie that rounds up, and the 370
  // elements carry the ten cases 37 times.
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = test::from_bits(cases[i % 10].in);
    want[i] = test::from_bits(cases[i % 10].out);
  }
  for (const auto& build : round_builds) {
    // An AVX2 register holds 8 floats and an SSE2 one 4, so 3 fills neither, 8 fills exactly one
    // or two, 33 leaves one over, and 0 must write nothing.
    for (std::uint64_t n : {0ULL, 3ULL, 8ULL, 33ULL, 370ULL}) {
      // The slot just past n holds a sentinel pattern; a kernel that stores a whole vector beyond
      // n changes it and fails the check below.
      std::vector<float> out(n + 1, test::from_bits(test::kSentinel));
      build.impl(in.data(), out.data(), n);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(test::bits(out[i]), test::bits(want[i])) << build.name << " " << i;
      EXPECT_EQ(test::bits(out[n]), test::kSentinel) << build.name << " wrote past " << n;
    }
  }
}

TEST(RoundToBf16, BuildsAgreeOnRandomBitsInPlace) {
  std::mt19937 random(7);
  std::vector<float> in(1000);
  // Raw random 32-bit words include NaNs, infinities and subnormals, not only ordinary floats.
  for (float& v : in) v = test::from_bits(static_cast<std::uint32_t>(random()));
  std::vector<float> want(in.size());
  round_to_bf16_scalar(in.data(), want.data(), in.size());
  for (const auto& build : round_builds) {
    std::vector<float> work = in;
    // Input and output are one buffer, so a build that reads an element after storing over it
    // drifts from the scalar result.
    build.impl(work.data(), work.data(), work.size());
    for (std::size_t i = 0; i < work.size(); ++i) ASSERT_EQ(test::bits(work[i]), test::bits(want[i])) << build.name;
  }
}

TEST(ArgmaxF32, FirstIndexOfTheMaximumInEveryBuild) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> twice(37, -3.0F);
  // Two equal maxima at 5 and 30 with a NaN right after the first: the answer 5 needs NaN never to
  // win and ties to keep the earlier index.
  twice[5] = twice[30] = 2.5F;
  twice[6] = nan;
  const std::vector<float> all_low = {-inf, nan, -inf, nan, -inf, -inf, nan, -inf, -inf, -inf, -inf, -inf, -inf,
                                      -inf, -inf, -inf, -inf, nan,  -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf,
                                      -inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf, nan,  -inf};
  std::vector<float> late(100, 0.0F);
  late[97] = 1.0F;  // only the tail holds it
  std::vector<float> zeros(64, 0.0F);
  zeros[3] = -0.0F;
  zeros[40] = 0.0F;  // equal to the first zero: the first index stays
  std::vector<float> lanes(64, -1.0F);
  lanes[47] = 4.0F;  // in the second block
  lanes[18] = 4.0F;  // earlier lane of another accumulator
  const struct {
    const char* name;
    const std::vector<float>& x;
    std::uint32_t want;
  } cases[] = {
      {"twice", twice, 5}, {"all -inf or NaN", all_low, 0}, {"tail", late, 97},
      {"signed zeros", zeros, 0}, {"lanes", lanes, 18},
  };
  for (const auto& build : argmax_builds) {
    // An empty row, given as a null pointer, must yield index 0.
    EXPECT_EQ(build.impl(nullptr, 0), 0U) << build.name;
    for (const auto& c : cases) EXPECT_EQ(build.impl(c.x.data(), c.x.size()), c.want) << build.name << " " << c.name;
  }
}

TEST(ArgmaxF32, BuildsAgreeWithStdOnVocabularySizedRows) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> small(-20, 20);
  std::vector<float> logits(151936);
  for (int trial = 0; trial < 4; ++trial) {
    // Values are halves from -10 to 10, only 41 distinct ones among 151936 entries, so the maximum
    // repeats many times and the first-index rule decides.
    for (float& v : logits) v = static_cast<float>(small(random)) * 0.5F;  // many ties
    // Trial 1 puts a unique maximum at the very last element.
    if (trial == 1) logits[151935] = 100.0F;
    const auto want = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    for (const auto& build : argmax_builds) EXPECT_EQ(build.impl(logits.data(), logits.size()), want) << build.name;
    // The unsuffixed argmax_f32 must give the same index.
    EXPECT_EQ(argmax_f32(logits.data(), logits.size()), want);
  }
}

}  // namespace
}  // namespace pimlet::ear
