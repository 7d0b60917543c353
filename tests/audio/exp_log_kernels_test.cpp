/*
 * Checks the float exp, tanh and log10 array kernels, the double exp_f64 and the floored strided
 * log10 of each ExpLogKernels build (scalar, SSE2, AVX2) against one another and against long
 * double references. kFamilies pairs each array kernel, reached through a pointer to member, with
 * its reference, so every test can loop over builds and families in the same way. mixed_inputs and
 * sweep produce the inputs, and within_bound decides accuracy. The SIMD builds must reproduce the
 * scalar's bits exactly, including NaN payloads, signed zeros and the untouched tail after the
 * output, while every build must meet the rounding bound. The last test ties the dispatched table
 * and the free functions to the detected SIMD level.
 */
#include "audio/exp_log_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "tests/support/bit_compare.h"

namespace pimlet {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using test::bits;
using test::from_bits;
using test::kSentinel;

using Build = test::SimdBuild<const ExpLogKernels*>;

// Only the vector builds: they are compared with exp_log_kernels_scalar, which serves as the
// bit-exact baseline.
std::vector<Build> simd_builds() { return test::simd_builds_of(&exp_log_kernels_sse2, &exp_log_kernels_avx2); }

// Scalar included, for the tests that judge each build against an exact reference rather than
// against another build.
std::vector<Build> all_builds() {
  return test::all_builds_of(&exp_log_kernels_scalar, &exp_log_kernels_sse2, &exp_log_kernels_avx2);
}

using ArrayKernel = void (*const ExpLogKernels::*)(const float*, float*, std::uint64_t);

// One array kernel under test: its label for failure messages, the member to call and a reference
// evaluated in long double.
struct Family {
  const char* name;
  // A pointer to a const function-pointer member of ExpLogKernels, so one Family works with every
  // build through (impl->*kernel)(in, out, n).
  ArrayKernel kernel;
  std::function<long double(float)> reference;
};

// Indexed by position: Range::family and Case::family use 0 for exp, 1 for tanh and 2 for log10,
// so reordering these entries changes what those tables test.
const Family kFamilies[] = {
    {"exp_f32", &ExpLogKernels::exp_f32,
     [](float x) {
       // exp(89) is about 4.5e38, above the largest float, and exp(-104.5) is about 4e-46, below
       // half the smallest subnormal, so the clamp keeps the expected float at +inf or +0 while
       // the reference stays finite; a NaN fails both comparisons and reaches std::exp unchanged.
       const long double c = x < -104.5f ? -104.5L : x > 89.0f ? 89.0L : static_cast<long double>(x);
       return std::exp(c);
     }},
    {"tanh_f32", &ExpLogKernels::tanh_f32, [](float x) { return std::tanh(static_cast<long double>(x)); }},
    {"log10_f32", &ExpLogKernels::log10_f32, [](float x) { return std::log10(static_cast<long double>(x)); }},
};

// The accuracy promise: the result is the float nearest the exact value, or, when the exact value
// lies within about a double ulp of the midpoint of two floats, either of them. The long double
// reference is good to far below that margin.
bool within_bound(float got, long double exact) {
  // A NaN reference demands a NaN result of any payload; the payload rules are tested in
  // SpecialValues.
  if (std::isnan(exact)) return std::isnan(got);
  // Infinite references must be matched exactly, sign included.
  if (std::isinf(exact)) return got == static_cast<float>(exact);
  // 2^-50 of the magnitude is the half-width of the window; for an exact zero it is zero, and
  // since -0 == +0 the sign of a zero result is not checked here.
  const long double margin = std::fabs(exact) * 0x1p-50L;
  // If both ends round to the same float, only that float passes; if the window straddles a
  // midpoint, both neighbours pass. Example: exact = 1 + 2^-24 lies midway between 1 and 1 +
  // 2^-23; exact - margin rounds to 1 and exact + margin to 1 + 2^-23, so either is accepted.
  return got == static_cast<float>(exact - margin) || got == static_cast<float>(exact + margin);
}

// Inputs for the cross-build comparison: ordinary values, values around the clamps and switches, and
// special values (NaN payloads, infinities, signed zeros, subnormals).
std::vector<float> mixed_inputs(std::size_t count, std::uint32_t seed, bool specials) {
  // A fixed seed gives the same inputs on every run, so a failure reproduces.
  std::mt19937 rng(seed);
  // Wider than the exp clamps and the tanh saturation, so ordinary draws reach both limits.
  std::uniform_real_distribution<float> wide(-120.0f, 120.0f);
  const float pool[] = {0.0f,
                        -0.0f,
                        kInf,
                        -kInf,
                        from_bits(0x7FC00000u),
                        from_bits(0xFFC01234u),
                        from_bits(0x7F812345u),
                        1e-45f,
                        -3e-39f,
                        88.72f,
                        88.73f,
                        -103.97f,
                        0.55f,
                        0.5499999f,
                        22.0f,
                        -22.0f,
                        1.0f,
                        10.0f};
  std::vector<float> v(count);
  for (auto& x : v) {
    // With specials, about one value in three comes from the pool and the rest from the wide
    // range.
    if (specials && rng() % 3 == 0) {
      x = pool[rng() % std::size(pool)];
    } else {
      x = wide(rng);
      // fabs plus 1e-3 gives values of at least 1e-3, so no zero, negative or NaN input reaches
      // log10 in the plain blocks.
      if (!specials) x = std::fabs(x) + 1e-3f;  // positive normal values only: the plain log10 blocks
    }
  }
  return v;
}

TEST(ExpLogKernels, EveryBuildMatchesTheScalarBitForBit) {
  // Lengths just below, at and just above multiples of 8 and 16, plus empty and long arrays, so
  // full blocks and every partial tail are covered.
  const std::uint64_t lengths[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000};
  for (const auto& build : simd_builds()) {
    for (const auto& f : kFamilies) {
      for (bool specials : {false, true}) {
        for (std::uint64_t n : lengths) {
          // The seed depends on n, so each length sees different values.
          const auto x = mixed_inputs(n, 17 + static_cast<std::uint32_t>(n), specials);
          // Eight sentinel elements follow the n outputs; comparing them too means a build must
          // leave the tail exactly as the scalar does.
          std::vector<float> want(n + 8, from_bits(kSentinel)), got = want;
          (exp_log_kernels_scalar.*f.kernel)(x.data(), want.data(), n);
          (build.impl->*f.kernel)(x.data(), got.data(), n);
          for (std::size_t i = 0; i < want.size(); ++i) {
            // Bits rather than values are compared, so NaN payloads and the sign of zero must
            // match too.
            ASSERT_EQ(bits(got[i]), bits(want[i]))
                << build.name << " " << f.name << " n " << n << " at " << i << " input " << (i < n ? x[i] : 0.0f);
          }
          // In place gives the same bits.
          std::vector<float> in_place = x;
          (build.impl->*f.kernel)(in_place.data(), in_place.data(), n);
          // Only the n written elements are checked, since in_place has no tail.
          for (std::uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(bits(in_place[i]), bits(want[i])) << build.name << " in place";
        }
      }
    }
  }
}

// Every float of [lo, hi] when there are fewer than `cap` of them, else cap + 1 evenly spread ones.
std::vector<float> sweep(float lo, float hi, std::size_t cap) {
  std::vector<float> v;
  // Walks consecutive floats upward, stopping at hi or once cap values are collected.
  for (float x = lo; x <= hi && v.size() < cap; x = std::nextafter(x, kInf)) v.push_back(x);
  // Fewer than cap floats in the range: the exhaustive list is used. Example: [0.549, 0.551] holds
  // about 0.002 / 2^-24 ≈ 33554 floats, under its cap of 40000, so every one is tested.
  if (v.size() < cap) return v;
  v.clear();
  // Each point is computed in long double from lo rather than by repeated float addition, so
  // rounding does not accumulate across the cap + 1 points and the last lands on hi.
  const long double step = (static_cast<long double>(hi) - lo) / static_cast<long double>(cap);
  for (std::size_t i = 0; i <= cap; ++i) v.push_back(static_cast<float>(lo + step * static_cast<long double>(i)));
  return v;
}

TEST(ExpLogKernels, WithinTheErrorBoundOfAPreciseReference) {
  struct Range {
    std::size_t family;
    float lo, hi;
    std::size_t cap;
  };
  // Each row gives a family index, the interval and the cap passed to sweep; the narrow intervals
  // sit on the exp clamps, the tanh switch and saturation, and log10 near 1, near 10 and at
  // subnormal inputs.
  const Range ranges[] = {
      {0, -110.0f, 95.0f, 400000},  {0, 88.70f, 88.75f, 20000},  // overflow to +inf
      {0, -104.0f, -103.9f, 20000},                              // underflow to +0
      {0, -87.4f, -87.3f, 20000},                                // the subnormal results begin
      {0, -1e-6f, 1e-6f, 20000},    {1, -25.0f, 25.0f, 400000},
      {1, 0.549f, 0.551f, 40000},                               // the switch from the series to the exponential form
      {1, -0.551f, -0.549f, 40000}, {1, 21.99f, 22.01f, 2000},  // saturation
      {1, 1e-30f, 1e-3f, 40000},    {2, 0.999f, 1.001f, 40000},
      {2, 9.99f, 10.01f, 40000},    {2, 1e-45f, 1e-37f, 40000},  // subnormal inputs
      {2, 1e-10f, 3.4e38f, 400000},
  };
  for (const auto& build : all_builds()) {
    for (const auto& r : ranges) {
      const Family& f = kFamilies[r.family];
      const auto x = sweep(r.lo, r.hi, r.cap);
      std::vector<float> y(x.size());
      (build.impl->*f.kernel)(x.data(), y.data(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(within_bound(y[i], f.reference(x[i])))
            << build.name << " " << f.name << "(" << std::hexfloat << x[i] << ") = " << y[i] << ", exact "
            << static_cast<double>(f.reference(x[i]));
      }
    }
    // log10 over the whole positive float range, a pattern stride apart.
    std::vector<float> x;
    // Every 997th bit pattern from the smallest subnormal (pattern 1) up to the last finite float,
    // about 2.1 million inputs; the odd stride varies the mantissa bits from one input to the
    // next.
    for (std::uint32_t u = 1; u < 0x7F800000u; u += 997) x.push_back(from_bits(u));
    std::vector<float> y(x.size());
    build.impl->log10_f32(x.data(), y.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_TRUE(within_bound(y[i], std::log10(static_cast<long double>(x[i])))) << build.name << " log10 of " << x[i];
    }
  }
}

TEST(ExpLogKernels, SpecialValues) {
  const float nan = from_bits(0x7FC00000u);
  // Bit pattern 1 is the smallest positive subnormal float.
  const float tiny = from_bits(1);
  struct Case {
    std::size_t family;
    float x;
    float want;
    bool any_nan;  // NaN in, NaN out: the input's NaN, quieted
  };
  // exp saturates to +inf from 88.73 and to +0 at -104 while -103.9 still gives the smallest
  // subnormal; tanh keeps the sign of zero and of tiny inputs and reaches ±1 at ±22; log10 gives
  // -inf for either zero and the positive quiet NaN for any negative input.
  const Case cases[] = {
      {0, 0.0f, 1.0f, false},
      {0, -0.0f, 1.0f, false},
      {0, kInf, kInf, false},
      {0, 88.73f, kInf, false},
      {0, 1e30f, kInf, false},
      {0, -kInf, 0.0f, false},
      {0, -104.0f, 0.0f, false},
      {0, -1e30f, 0.0f, false},
      {0, -103.9f, tiny, false},
      {0, nan, nan, true},
      {1, 0.0f, 0.0f, false},
      {1, -0.0f, -0.0f, false},
      {1, 22.0f, 1.0f, false},
      {1, -22.0f, -1.0f, false},
      {1, 1e30f, 1.0f, false},
      {1, kInf, 1.0f, false},
      {1, -kInf, -1.0f, false},
      {1, tiny, tiny, false},
      {1, -tiny, -tiny, false},
      {1, nan, nan, true},
      {2, 1.0f, 0.0f, false},
      {2, 10.0f, 1.0f, false},
      {2, 1000.0f, 3.0f, false},
      {2, 1e-10f, static_cast<float>(std::log10(static_cast<long double>(1e-10f))), false},
      {2, 0.0f, -kInf, false},
      {2, -0.0f, -kInf, false},
      {2, -1.0f, from_bits(0x7FC00000u), false},  // the positive quiet NaN, exactly
      {2, -kInf, from_bits(0x7FC00000u), false},
      {2, -tiny, from_bits(0x7FC00000u), false},
      {2, kInf, kInf, false},
      {2, tiny, static_cast<float>(std::log10(static_cast<long double>(tiny))), false},  // about -44.85
      {2, nan, nan, true},
      {2, from_bits(0xFFC01234u), from_bits(0xFFC01234u), true},
      {0, from_bits(0x7F812345u), nan, true},  // a signalling NaN comes out quieted, payload kept
      {1, from_bits(0xFF812345u), nan, true},
      {2, from_bits(0x7F812345u), nan, true},
  };
  for (const auto& build : all_builds()) {
    for (const auto& c : cases) {
      const Family& f = kFamilies[c.family];
      // The sentinel makes a kernel that writes nothing fail the comparison.
      float got = from_bits(kSentinel);
      (build.impl->*f.kernel)(&c.x, &got, 1);
      if (c.any_nan) {
        // ORing in 0x00400000, the quiet bit of a binary32 NaN, leaves an already quiet input as
        // it is and turns a signalling one into its quiet form with the payload kept.
        EXPECT_EQ(bits(got), bits(c.x) | 0x00400000u) << build.name << " " << f.name << " of NaN";
      } else {
        // Bit comparison, so tanh(-0) must be -0 and not merely equal to zero.
        EXPECT_EQ(bits(got), bits(c.want)) << build.name << " " << f.name << "(" << c.x << ") = " << got;
      }
    }
  }
  // Confirms the value quoted beside the tiny log10 case.
  EXPECT_NEAR(std::log10(static_cast<double>(tiny)), -44.85, 0.01);
}

TEST(ExpLogKernels, DoubleExponentialIsAccurate) {
  struct Case {
    double x, want;
  };
  // Both zeros must give exactly 1.
  const Case exact[] = {{0.0, 1.0}, {-0.0, 1.0}};
  for (const auto& c : exact) EXPECT_EQ(exp_f64(c.x), c.want);
  // The whole range where the scale 2^k stays a normal double.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> range(-708.0, 709.0);
  for (int i = 0; i < 200000; ++i) {
    // The first 1000 inputs step through [-0.5, 0.499] by 1e-3, covering the region near zero
    // densely; the rest are uniform over the range.
    const double x = i < 1000 ? (i - 500) * 1e-3 : range(rng);
    const long double want = std::exp(static_cast<long double>(x));
    const double got = exp_f64(x);
    // The gap from the double nearest the reference to the next double up; the error may be at
    // most that one ulp.
    const long double ulp =
        std::nextafter(static_cast<double>(want), std::numeric_limits<double>::infinity()) - static_cast<double>(want);
    ASSERT_LE(std::fabs(got - want), ulp) << std::hexfloat << x;
  }
}

TEST(ExpLogKernels, FlooredStridedLogarithm) {
  for (const auto& build : all_builds()) {
    // Sizes out for stride-spaced rows plus eight sentinel elements and returns the maximum that
    // log10_floor_strided hands back; its arguments run values, floor, output, stride, count,
    // incoming maximum.
    const auto run = [&](const std::vector<double>& values, double floor, std::uint64_t stride, double running_max,
                         std::vector<float>& out) {
      out.assign(values.size() * stride + 8, from_bits(kSentinel));
      return build.impl->log10_floor_strided(values.data(), floor, out.data(), stride, values.size(), running_max);
    };
    std::vector<float> out;
    {
      // Silence: every value takes the floor.
      const double max = run(std::vector<double>(80, 0.0), 1e-10, 1, -1e100, out);
      for (int i = 0; i < 80; ++i) EXPECT_EQ(out[i], -10.0f) << build.name;
      EXPECT_GE(max, -10.0) << build.name;
      EXPECT_NEAR(max, -10.0, 1e-14) << build.name;
    }
    {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      // NaN values are floored as well, in both the outputs and the maximum.
      const double max = run(std::vector<double>(80, nan), 1e-10, 1, -1e100, out);
      for (int i = 0; i < 80; ++i) EXPECT_EQ(out[i], -10.0f) << build.name;
      EXPECT_NEAR(max, -10.0, 1e-14) << build.name;
    }
    {
      // A column of a frames x 800 matrix: only every 800th float is written.
      std::vector<double> values(80);
      // Values 10^-40 through 10^39; the first 30, below 1e-10, are floored to -10.
      for (int i = 0; i < 80; ++i) values[i] = std::pow(10.0, i - 40);
      const double max = run(values, 1e-10, 800, -1e100, out);
      for (std::size_t i = 0; i < out.size(); ++i) {
        // Element i is row i / 800 of the column when it is a multiple of 800 within the 80 rows;
        // every other element must keep the sentinel.
        if (i % 800 == 0 && i / 800 < 80) {
          const long double exact =
              std::log10(static_cast<long double>(values[i / 800] > 1e-10 ? values[i / 800] : 1e-10));
          ASSERT_TRUE(within_bound(out[i], exact)) << build.name << " row " << i / 800;
        } else {
          ASSERT_EQ(bits(out[i]), kSentinel) << build.name << " wrote at " << i;
        }
      }
      // The largest value is 10^39, so the returned maximum is 39.
      EXPECT_NEAR(max, 39.0, 1e-12) << build.name;
      // A larger running maximum carried in from earlier frames is returned unchanged.
      EXPECT_EQ(run(values, 1e-10, 800, 100.0, out), 100.0) << build.name;
    }
  }
}

TEST(ExpLogKernels, FlooredStridedLogarithmMatchesTheScalarBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(9);
  // Exponents down to -320 give values near 1e-320, which are subnormal doubles.
  std::uniform_real_distribution<double> exponent(-320.0, 300.0);
  const double pool[] = {0.0, -0.0, nan, -1.0, inf, -inf, 4.9e-324, 2e-310, 1.0};
  // Lengths around 80, 96 and 192 and their neighbours, plus the short lengths 0 to 7.
  const std::uint64_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 79, 80, 95, 96, 97, 191, 192, 193, 400};
  // Floors include zero, a negative, a subnormal and NaN; starts include -0 and NaN, whose bits
  // the returned maximum must reproduce exactly.
  const double floors[] = {1e-10, 0.0, -1.0, 1e-320, nan};
  const double starts[] = {-1e100, 5.0, -0.0, nan};
  for (const auto& build : simd_builds()) {
    for (std::uint64_t n : lengths) {
      std::vector<double> values(n);
      // About one value in four comes from the pool of zeros, NaN, negatives, infinities and
      // subnormals.
      for (auto& v : values) v = rng() % 4 == 0 ? pool[rng() % std::size(pool)] : std::pow(10.0, exponent(rng));
      for (double floor : floors) {
        for (std::uint64_t stride : {1ull, 3ull}) {
          for (double start : starts) {
            std::vector<float> want(n * stride + 8, from_bits(kSentinel)), got = want;
            const double want_max =
                exp_log_kernels_scalar.log10_floor_strided(values.data(), floor, want.data(), stride, n, start);
            const double got_max = build.impl->log10_floor_strided(values.data(), floor, got.data(), stride, n, start);
            // The maximum is compared as bits, so -0 against +0 and differing NaN payloads both
            // count as differences.
            ASSERT_EQ(bits(got_max), bits(want_max)) << build.name << " n " << n << " floor " << floor;
            for (std::size_t i = 0; i < want.size(); ++i) {
              ASSERT_EQ(bits(got[i]), bits(want[i])) << build.name << " n " << n << " floor " << floor << " at " << i;
            }
          }
        }
      }
    }
  }
}

// The running maximum is compared in double, before the rounding to float, and double inputs of any
// size (subnormal doubles included) are accurate.
TEST(ExpLogKernels, FlooredStridedLogarithmIsAccurateOnDoubles) {
  std::vector<double> values;
  // 10^e for e from -323 to 308 by 0.01, about 63100 values from subnormal doubles up to near the
  // largest double.
  for (double e = -323.0; e < 308.0; e += 0.01) values.push_back(std::pow(10.0, e));
  for (const auto& build : all_builds()) {
    std::vector<float> out(values.size());
    // The floor 1e-323 is itself a subnormal double, so only the smallest values are floored.
    const double max = build.impl->log10_floor_strided(values.data(), 1e-323, out.data(), 1, values.size(), -1e100);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const long double exact = std::log10(static_cast<long double>(values[i] > 1e-323 ? values[i] : 1e-323));
      ASSERT_TRUE(within_bound(out[i], exact)) << build.name << " log10 of " << values[i];
    }
    // The last value is the largest, so the maximum must match its log10.
    EXPECT_NEAR(max, std::log10(values.back()), 1e-13) << build.name;
  }
}

TEST(ExpLogKernels, CallSitesRunTheBuildOfTheLevel) {
  const SimdLevel level = simd_level();
  // Any level other than sse2 and avx2 maps to the scalar build.
  const ExpLogKernels* want = level == SimdLevel::sse2   ? &exp_log_kernels_sse2
                              : level == SimdLevel::avx2 ? &exp_log_kernels_avx2
                                                         : &exp_log_kernels_scalar;
  EXPECT_EQ(&exp_log_kernels(), want);
  float x[] = {0.0f, 10.0f}, y[2];
  // One element each: exp(0) and log10(10) are both exactly 1, so the free functions' results can
  // be compared with ==.
  exp_f32(x, y, 1);
  log10_f32(x + 1, y + 1, 1);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], 1.0f);
}

}  // namespace
}  // namespace pimlet
