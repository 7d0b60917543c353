/*
 * Checks FftPlan, which factors a length of at most 512 into radix 4, 2, 3 and 5 stages and
 * precomputes twiddles, and the transforms that run a plan. builds() wraps the scalar, SSE2,
 * dispatched and, on AVX2 machines, AVX2 entry points behind one TransformFn signature, so each
 * test runs the same plan and signal through every build. The SIMD entries take the plan's stage
 * table and flat stage twiddles instead of the plan itself. Results are judged against a long
 * double DFT by definition and, bit for bit, against the first build, the scalar one, including
 * aliased outputs, signed zeros and infinities.
 */
#include "audio/fft_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

using TransformFn = std::function<void(const FftPlan&, const double*, const double*, double*, double*)>;

// A label for trace output and a callable taking the plan, the input real and imaginary arrays,
// then the output real and imaginary arrays.
struct Build {
  std::string name;
  TransformFn run;
};

// Every build called directly, plus the level-dispatched transform; AVX2 only where it can run.
std::vector<Build> builds() {
  // The scalar build comes first, and later tests use all[0] as the baseline the others must
  // match.
  std::vector<Build> list = {
      {"scalar", [](const FftPlan& plan, const double* ir, const double* ii, double* orr,
                    double* oi) { fft_transform_scalar(plan, ir, ii, orr, oi); }},
      {"sse2",
       [](const FftPlan& plan, const double* ir, const double* ii, double* orr, double* oi) {
         // The SSE2 kernel gets the stage table and a pointer into the flat stage twiddles, not
         // the FftPlan.
         fft_transform_sse2(plan.stage_table(), plan.stage_twiddles().data(), ir, ii, orr, oi);
       }},
      {"dispatched", [](const FftPlan& plan, const double* ir, const double* ii, double* orr,
                        double* oi) { plan.transform(ir, ii, orr, oi); }},
  };
  // The AVX2 kernel runs only where cpu_simd_level reports AVX2, so no AVX2 instruction executes
  // on a CPU without it.
  if (cpu_simd_level() == SimdLevel::avx2) {
    list.push_back({"avx2", [](const FftPlan& plan, const double* ir, const double* ii, double* orr, double* oi) {
                      fft_transform_avx2(plan.stage_table(), plan.stage_twiddles().data(), ir, ii, orr, oi);
                    }});
  }
  return list;
}

// Every n from 1 to 512 whose only prime factors are 2, 3 and 5; n = 1 is kept since rest starts
// at 1. Example: 14 leaves rest 7 and is skipped, while 486 = 2 · 3^5 leaves 1 and is kept.
std::vector<std::uint64_t> lengths_of_2_3_5() {
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = 1; n <= 512; ++n) {
    std::uint64_t rest = n;
    for (std::uint64_t p : {2, 3, 5}) {
      while (rest % p == 0) rest /= p;
    }
    if (rest == 1) lengths.push_back(n);
  }
  return lengths;
}

// Compares representations, so -0 differs from +0 and NaNs match only with equal payloads.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

struct Signal {
  std::vector<double> re;
  std::vector<double> im;
};

// Seeded by the caller, so the same seed regenerates the same signal.
Signal random_signal(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Signal s{std::vector<double>(n), std::vector<double>(n)};
  for (std::uint64_t j = 0; j < n; ++j) {
    s.re[j] = value(rng);
    s.im[j] = value(rng);
  }
  return s;
}

Signal run(const Build& build, const FftPlan& plan, const Signal& in) {
  // Output arrays are sized from the plan, so the input signal must hold plan.n() elements.
  Signal out{std::vector<double>(plan.n()), std::vector<double>(plan.n())};
  build.run(plan, in.re.data(), in.im.data(), out.re.data(), out.im.data());
  return out;
}

// The DFT by its definition in long double, with the angle reduced exactly (j*k mod n).
Signal naive_dft(const Signal& in) {
  const std::size_t n = in.re.size();
  Signal out{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t k = 0; k < n; ++k) {
    // Sums are accumulated in long double and rounded to double once per bin.
    long double re = 0, im = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // (j*k) % n keeps the angle within (-2π, 0] before it is scaled, so large products lose no
      // precision. Example: n = 512, j = k = 511 gives j*k = 261121, which reduces to 1, an angle
      // of -2π/512.
      const long double angle = -2 * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
      const long double c = std::cos(angle), s = std::sin(angle);
      re += in.re[j] * c - in.im[j] * s;
      im += in.re[j] * s + in.im[j] * c;
    }
    out.re[k] = static_cast<double>(re);
    out.im[k] = static_cast<double>(im);
  }
  return out;
}

TEST(FftPlan, FactorsFoursFirstThenOneTwoThenThreesThenFives) {
  const struct {
    std::uint64_t n;
    std::vector<std::uint64_t> radices;
  } cases[] = {
      {1, {}},
      {2, {2}},
      {3, {3}},
      {4, {4}},
      {5, {5}},
      {6, {2, 3}},
      {80, {4, 4, 5}},
      {256, {4, 4, 4, 4}},
      {486, {2, 3, 3, 3, 3, 3}},
      {512, {4, 4, 4, 4, 2}},
      {500, {4, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const FftPlan plan(c.n);
    ASSERT_EQ(plan.n(), c.n);
    ASSERT_EQ(plan.stage_count(), c.radices.size());
    const FftStageTable& table = plan.stage_table();
    EXPECT_EQ(table.length, c.n);
    EXPECT_EQ(table.stage_count, c.radices.size());
    std::uint64_t stride = 1;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < c.radices.size(); ++k) {
      const std::uint64_t p = c.radices[k];
      // stride is the product of the earlier radices, so m = n / (stride · p) is the span left for
      // this stage.
      const std::uint64_t m = c.n / (stride * p);
      EXPECT_EQ(plan.radix()[k], p);
      EXPECT_EQ(plan.span()[k], m);
      EXPECT_EQ(table.stages[k].radix, p);
      EXPECT_EQ(table.stages[k].span, m);
      EXPECT_EQ(table.stages[k].stride, stride);
      EXPECT_EQ(table.stages[k].twiddle_offset, offset);
      // Each stage holds p - 1 complex twiddles for each of its m positions, 2(p - 1)m doubles.
      // Example n = 80 with radices 4, 4, 5: spans 20, 5, 1, strides 1, 4, 16, offsets 0, 120,
      // 150, and 158 doubles in all.
      offset += 2 * (p - 1) * m;
      stride *= p;
    }
    // With no stages (n = 1) the flat table still holds one element.
    EXPECT_EQ(plan.stage_twiddles().size(), c.radices.empty() ? 1 : offset);
    // Slots past the last stage, up to 16, must stay 0.
    for (std::size_t k = c.radices.size(); k < 16; ++k) {
      EXPECT_EQ(plan.radix()[k], 0u);
      EXPECT_EQ(table.stages[k].radix, 0u);
    }
  }
}

TEST(FftPlan, RefusesUnsupportedLengths) {
  // Zero and lengths above 512, even 1024 = 2^10, give the length error; lengths within range with
  // another prime factor give the factoring error.
  const struct {
    std::uint64_t n;
    const char* message;
  } cases[] = {
      {0, "Unsupported FFT length"},
      {513, "Unsupported FFT length"},
      {1024, "Unsupported FFT length"},
      {7, "FFT length must factor into 2, 3 and 5"},
      {14, "FFT length must factor into 2, 3 and 5"},
      {49, "FFT length must factor into 2, 3 and 5"},
      {511, "FFT length must factor into 2, 3 and 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    try {
      FftPlan plan(c.n);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FftPlan, TwiddlesAreExactAtQuarterTurnsAndMirrorAcrossQuadrants) {
  for (std::uint64_t n : {4, 8, 12, 20, 80, 256, 500, 512}) {
    SCOPED_TRACE(n);
    const FftPlan plan(n);
    const std::vector<FftComplex>& w = plan.twiddles();
    // The four quarter-turn points must be exact down to the sign of zero, w[0] being (1, -0) and
    // w[n/4] (-0, -1); every listed length is a multiple of 4, so these indices exist.
    const struct {
      std::uint64_t k;
      double re, im;
    } exact[] = {{0, 1.0, -0.0}, {n / 4, -0.0, -1.0}, {n / 2, -1.0, 0.0}, {3 * n / 4, 0.0, 1.0}};
    for (const auto& e : exact) {
      EXPECT_TRUE(same_bits(w[e.k].re, e.re) && same_bits(w[e.k].im, e.im))
          << "k=" << e.k << ": " << w[e.k].re << ", " << w[e.k].im;
    }
    // A quarter turn further is the same value times -i, bit for bit.
    for (std::uint64_t k = 0; k + n / 4 < n; ++k) {
      // (a.re + i·a.im)(-i) = a.im - i·a.re, so the shifted twiddle must hold a.im as its real
      // part and -a.re as its imaginary part exactly.
      const FftComplex& a = w[k];
      const FftComplex& b = w[k + n / 4];
      ASSERT_TRUE(same_bits(b.re, a.im) && same_bits(b.im, -a.re)) << "k=" << k;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      // Computed in double, so the 1e-15 tolerance covers rounding of the angle as well as of the
      // cosine and sine.
      const double angle = -2 * std::numbers::pi * static_cast<double>(k) / n;
      ASSERT_NEAR(w[k].re, std::cos(angle), 1e-15) << "k=" << k;
      ASSERT_NEAR(w[k].im, std::sin(angle), 1e-15) << "k=" << k;
    }
  }
}

// Every length up to 512 made of 2, 3 and 5: the builds agree bit for bit and are within
// 1e-12 of the transform's norm of the exact DFT (double rounding gives about 1e-15 here, a
// wrong twiddle or index gives errors of order one).
TEST(FftPlan, BuildsAgreeBitForBitAndMatchTheDft) {
  const std::vector<Build> all = builds();
  for (std::uint64_t n : lengths_of_2_3_5()) {
    SCOPED_TRACE(n);
    const FftPlan plan(n);
    const Signal in = random_signal(n, static_cast<std::uint32_t>(n));
    const Signal exact = naive_dft(in);
    // norm is the Euclidean length of the exact spectrum, so the error bound scales with the
    // signal.
    double norm = 0;
    for (std::size_t k = 0; k < n; ++k) {
      norm += exact.re[k] * exact.re[k] + exact.im[k] * exact.im[k];
    }
    norm = std::sqrt(norm);

    // Only the scalar build is checked against the exact DFT; the others must then match its bits.
    const Signal first = run(all[0], plan, in);
    double worst = 0;
    for (std::size_t k = 0; k < n; ++k) {
      worst = std::max(worst, std::abs(first.re[k] - exact.re[k]));
      worst = std::max(worst, std::abs(first.im[k] - exact.im[k]));
    }
    EXPECT_LE(worst, 1e-12 * norm);

    for (std::size_t b = 1; b < all.size(); ++b) {
      const Signal other = run(all[b], plan, in);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(same_bits(other.re[k], first.re[k]) && same_bits(other.im[k], first.im[k]))
            << all[b].name << " differs from " << all[0].name << " at " << k;
      }
    }
    // The input is left as it was.
    const Signal again = random_signal(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(in.re, again.re);
    EXPECT_EQ(in.im, again.im);
  }
}

TEST(FftPlan, ImpulseAndConstantGiveExactSpectra) {
  for (const Build& build : builds()) {
    for (std::uint64_t n : {1, 2, 3, 5, 8, 30, 80, 486, 512}) {
      SCOPED_TRACE(build.name + " n=" + std::to_string(n));
      const FftPlan plan(n);
      Signal impulse{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
      // A unit impulse at index 0 must give a spectrum of exactly 1 in every real part and 0 in
      // every imaginary part.
      impulse.re[0] = 1.0;
      const Signal flat = run(build, plan, impulse);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(flat.re[k], 1.0) << k;
        ASSERT_EQ(flat.im[k], 0.0) << k;
      }
      const Signal ones{std::vector<double>(n, 1.0), std::vector<double>(n, 0.0)};
      const Signal peak = run(build, plan, ones);
      // Bin 0 of n ones sums n exact integers, so it must be exactly n; the other bins cancel only
      // to within rounding, hence a tolerance that grows with n.
      EXPECT_EQ(peak.re[0], static_cast<double>(n));
      EXPECT_EQ(peak.im[0], 0.0);
      for (std::size_t k = 1; k < n; ++k) {
        ASSERT_NEAR(peak.re[k], 0.0, 1e-12 * n) << k;
        ASSERT_NEAR(peak.im[k], 0.0, 1e-12 * n) << k;
      }
    }
  }
}

TEST(FftPlan, OutputsMayBeTheInputArrays) {
  enum class Alias { both, real_only, imaginary_only, crossed };
  const struct {
    const char* name;
    Alias alias;
  } modes[] = {{"both", Alias::both},
               {"real only", Alias::real_only},
               {"imaginary only", Alias::imaginary_only},
               {"crossed", Alias::crossed}};
  for (const Build& build : builds()) {
    for (std::uint64_t n : {1, 2, 4, 5, 6, 16, 80, 486, 512}) {
      const FftPlan plan(n);
      const Signal in = random_signal(n, 7 + static_cast<std::uint32_t>(n));
      // The reference result comes from separate input and output arrays, by the same build.
      const Signal expected = run(build, plan, in);
      for (const auto& mode : modes) {
        SCOPED_TRACE(build.name + " n=" + std::to_string(n) + " " + mode.name);
        // A fresh copy for each mode, since the aliased runs overwrite it.
        Signal data = in;
        std::vector<double> spare(n);
        double* re = data.re.data();
        double* im = data.im.data();
        // both: outputs over inputs; real_only: real output over the real input, imaginary output
        // to spare; imaginary_only: the reverse; crossed: the real output into the imaginary input
        // array and the imaginary output into the real one.
        switch (mode.alias) {
          case Alias::both:
            build.run(plan, re, im, re, im);
            break;
          case Alias::real_only:
            build.run(plan, re, im, re, spare.data());
            break;
          case Alias::imaginary_only:
            build.run(plan, re, im, spare.data(), im);
            break;
          case Alias::crossed:
            build.run(plan, re, im, im, re);
            break;
        }
        // Picks where each part of the result landed for the mode.
        const double* got_re = mode.alias == Alias::imaginary_only ? spare.data()
                               : mode.alias == Alias::crossed      ? im
                                                                   : re;
        const double* got_im = mode.alias == Alias::real_only ? spare.data() : mode.alias == Alias::crossed ? re : im;
        for (std::size_t k = 0; k < n; ++k) {
          ASSERT_TRUE(same_bits(got_re[k], expected.re[k]) && same_bits(got_im[k], expected.im[k])) << k;
        }
      }
    }
  }
}

// Signed zeros and infinities show any change in the order or form of the operations that
// rounding of ordinary values would hide: a product skipped or reassociated, a sum formed the other
// way round. Every build must give the scalar build's bits (NaN compared as NaN: payloads may
// differ), at every length, including those whose neighbouring stages share a pass.
TEST(FftPlan, BuildsAgreeOnSignedZerosAndInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<double> values;  // drawn at random for every element
  } cases[] = {
      {"signed zeros", {0.0, -0.0}},
      {"zeros and tiny values", {0.0, -0.0, 1e-310, -1e-310}},
      {"sparse infinities", {0.0, -0.0, 0.5, -0.25, 0.0, -0.0, 1.0, inf, -inf}},
      {"huge values", {1e308, -1e308, 0.0, -0.0, 3.0}},
  };
  const std::vector<Build> all = builds();
  for (const auto& c : cases) {
    for (std::uint64_t n : lengths_of_2_3_5()) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
      const FftPlan plan(n);
      // The seed depends on n, so each length draws its own reproducible pattern.
      std::mt19937 rng(static_cast<std::uint32_t>(n) * 7 + 1);
      // Real and imaginary parts are drawn independently from the case's pool, and repeated
      // entries such as 0.0 and -0.0 in the sparse case are drawn more often.
      std::uniform_int_distribution<std::size_t> pick(0, c.values.size() - 1);
      Signal in{std::vector<double>(n), std::vector<double>(n)};
      for (std::size_t j = 0; j < n; ++j) {
        in.re[j] = c.values[pick(rng)];
        in.im[j] = c.values[pick(rng)];
      }
      const Signal first = run(all[0], plan, in);
      for (std::size_t b = 1; b < all.size(); ++b) {
        const Signal other = run(all[b], plan, in);
        for (std::size_t k = 0; k < n; ++k) {
          // NaN against NaN counts as agreement whatever its payload or sign.
          const bool re_same =
              same_bits(other.re[k], first.re[k]) || (std::isnan(other.re[k]) && std::isnan(first.re[k]));
          const bool im_same =
              same_bits(other.im[k], first.im[k]) || (std::isnan(other.im[k]) && std::isnan(first.im[k]));
          ASSERT_TRUE(re_same && im_same) << all[b].name << " differs at " << k;
        }
      }
    }
  }
}

// The twiddle (1, -0) is multiplied like any other: with all inputs -0 the product turns
// (-0, -0) into (-0, +0), which a skipped product would leave as it was.
TEST(FftPlan, ProductsByTheUnitTwiddleAreNotSkipped) {
  // For n = 1 no stage runs, so both parts keep the input's -0; for larger n the expected sign of
  // each part is listed per output index.
  const struct {
    std::uint64_t n;
    std::vector<bool> re_negative, im_negative;
  } cases[] = {
      {1, {true}, {true}},
      {2, {true, false}, {false, true}},
      {3, {false, false, false}, {false, false, false}},
      {4, {true, false, false, false}, {false, true, false, false}},
  };
  for (const Build& build : builds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(build.name + " n=" + std::to_string(c.n));
      const FftPlan plan(c.n);
      const Signal zeros{std::vector<double>(c.n, -0.0), std::vector<double>(c.n, -0.0)};
      const Signal out = run(build, plan, zeros);
      for (std::size_t k = 0; k < c.n; ++k) {
        // EXPECT_EQ with 0.0 holds for either zero, so the signbit checks below carry the test.
        EXPECT_EQ(out.re[k], 0.0);
        EXPECT_EQ(out.im[k], 0.0);
        EXPECT_EQ(std::signbit(out.re[k]), c.re_negative[k]) << "re " << k;
        EXPECT_EQ(std::signbit(out.im[k]), c.im_negative[k]) << "im " << k;
      }
    }
  }
}

}  // namespace
}  // namespace pimlet
