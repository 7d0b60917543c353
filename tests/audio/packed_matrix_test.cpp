/*
 * Tests the packed weight layout and the packed_gemm of the scalar, SSE2 and AVX2 builds.
 * PackedMatrix copies a row-major matrix into groups of eight rows stored column by column,
 * padding the last group with zero rows. packed_gemm computes Y = alpha·W·X + beta·Y from that
 * layout, with X and Y given by row strides. Product builds one such problem with sentinels in Y's
 * stride gaps, and can run it through a build or compute a double-precision reference. The tests
 * cover layout, length errors, agreement with the reference over many shapes, beta rules and
 * special values, rows past M, and the multiply and dot128 helpers.
 */
#include "audio/packed_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/simd_level.h"
#include "tests/support/bit_compare.h"

namespace pimlet {
namespace {

using test::bits;
using test::from_bits;
using test::kSentinel;

using Build = test::SimdBuild<packed_gemm*>;

std::vector<Build> simd_builds() { return test::simd_builds_of<packed_gemm*>(packed_gemm_sse2, packed_gemm_avx2); }

std::vector<Build> all_builds() {
  return test::all_builds_of<packed_gemm*>(packed_gemm_scalar, packed_gemm_sse2, packed_gemm_avx2);
}

// Values whose products and sums round (mixed magnitudes and signs), with NaN and infinities
// sprinkled in when `specials`.
std::vector<float> values(std::size_t count, std::uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Exponents of -12..12 make products and sums round while keeping deep sums far from overflow.
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> v(count);
  for (auto& x : v) {
    // With specials on, draw 0 of 500 gives NaN and draw 1 gives an infinity, so about one value
    // in 250 is special.
    const unsigned pick = rng() % 500;
    if (specials && pick == 0) {
      x = std::numeric_limits<float>::quiet_NaN();
    } else if (specials && pick == 1) {
      x = (rng() & 1) != 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
      x = std::ldexp(unit(rng), exponent(rng));
    }
  }
  return v;
}

// One product: a row-major M x K matrix, X, and Y laid out with strides whose gaps hold sentinels.
struct Product {
  std::uint64_t m, k, n, ldx, ldy;
  float alpha, beta;
  std::vector<float> w, x, y;

  Product(std::uint64_t m_, std::uint64_t k_, std::uint64_t n_, std::uint64_t ldx_, std::uint64_t ldy_, float alpha_,
          float beta_, std::uint32_t seed, bool specials)
      : m(m_), k(k_), n(n_), ldx(ldx_), ldy(ldy_), alpha(alpha_), beta(beta_) {
    w = values(m * k, seed, specials);
    // The extra float keeps X non-empty when k is 0.
    x = values(k * ldx + 1, seed + 1, specials);
    // Y ends right after its last element, so a read or write beyond row M-1 is out of bounds.
    y.assign(m == 0 ? 1 : (m - 1) * ldy + n, from_bits(kSentinel));
    const auto old = values(m * n, seed + 2, specials);
    for (std::uint64_t r = 0; r < m; ++r) {
      for (std::uint64_t c = 0; c < n; ++c) y[r * ldy + c] = old[r * n + c];
    }
  }

  std::vector<float> run(packed_gemm* gemm) const {
    const PackedMatrix packed(w.data(), m, k, k);
    // Each run starts from a copy, so run and reference see the same old Y.
    std::vector<float> out = y;
    gemm(packed.data.data(), m, k, n, alpha, x.data(), ldx, beta, out.data(), ldy);
    return out;
  }

  // The product as defined: the exact products summed in increasing k in double, then the scale.
  std::vector<float> reference() const {
    std::vector<float> out = y;
    for (std::uint64_t r = 0; r < m; ++r) {
      for (std::uint64_t c = 0; c < n; ++c) {
        double acc = 0.0;
        // A product of two floats is exact in double, so the only roundings are those of the sum,
        // taken in increasing i.
        for (std::uint64_t i = 0; i < k; ++i) acc += static_cast<double>(w[r * k + i]) * x[i * ldx + c];
        float& e = out[r * ldy + c];
        // A zero beta, including -0 since it compares equal, ignores the old Y, so a NaN there
        // cannot spread. A NaN beta fails the test and takes the second branch.
        e = beta == 0.0f ? static_cast<float>(alpha * acc)
                         : static_cast<float>(static_cast<double>(alpha) * acc + static_cast<double>(beta) * e);
      }
    }
    return out;
  }
};

// NaN results are compared as NaN (their sign and payload may differ); everything else bit for bit,
// including the sentinels in the gaps of Y.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Sentinel places are always compared bit for bit, so a build that writes into a gap fails
    // even if it writes a NaN.
    if (bits(want[i]) != kSentinel && std::isnan(want[i]) && std::isnan(got[i])) continue;
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST(PackedMatrix, PackingPlacesEveryElementAndPadsWithZeros) {
  const struct {
    std::uint64_t rows, cols, stride;
  } shapes[] = {{1, 1, 1}, {5, 3, 4}, {8, 6, 6}, {13, 7, 9}, {16, 1, 3}, {0, 4, 4}, {3, 0, 0}};
  for (const auto& s : shapes) {
    // Values count up from 1, so each source place is distinct and a zero pad can be told apart
    // from copied data.
    std::vector<float> src(s.rows * s.stride + 1);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1);
    if (s.rows > 0 && s.cols > 1) {
      src[0] = -0.0f;
      // The first row carries -0 and a NaN pattern to check that packing copies bits and not just
      // values.
      src[1] = from_bits(0x7FA12345u);  // a signalling NaN keeps its pattern
    }
    const PackedMatrix p(src.data(), s.rows, s.cols, s.stride);
    EXPECT_EQ(p.rows, s.rows);
    EXPECT_EQ(p.cols, s.cols);
    // Rows round up to a multiple of 8: 13 rows give 16, and 0 rows give an empty buffer.
    const std::uint64_t padded = (s.rows + 7) / 8 * 8;
    ASSERT_EQ(p.data.size(), padded * s.cols);
    for (std::uint64_t r = 0; r < padded; ++r) {
      for (std::uint64_t k = 0; k < s.cols; ++k) {
        // Group r/8 occupies 8·cols floats; within it column k occupies 8 consecutive floats, one
        // for each row of the group.
        const float got = p.data[(r / 8) * 8 * s.cols + 8 * k + r % 8];
        const float want = r < s.rows ? src[r * s.stride + k] : 0.0f;
        ASSERT_EQ(bits(got), bits(want)) << s.rows << "x" << s.cols << " at " << r << "," << k;
      }
    }
  }
}

TEST(PackedMatrix, OversizedMatrixIsALengthError) {
  const struct {
    std::uint64_t rows, cols;
  } shapes[] = {
      {std::uint64_t{1} << 61, 1},                  // more floats than the array may hold
      {8, std::uint64_t{1} << 62},                  // 8·2^62 wraps to 0
      {~std::uint64_t{0}, std::uint64_t{1} << 63},  // the padded row count itself wraps
      {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1},
  };
  for (const auto& s : shapes) {
    try {
      // A null source is passed because the size check must throw before anything is read.
      PackedMatrix p(nullptr, s.rows, s.cols, s.cols);
      ADD_FAILURE() << s.rows << "x" << s.cols << " was accepted";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "vector too long");
    }
  }
}

TEST(PackedMatrix, EveryBuildComputesTheDefinedProduct) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float betas[] = {0.0f, -0.0f, 1.0f, 0.5f, nan};
  // Depths of 0 and 1, a small odd one, values just below, at and just above 512, and 1100.
  for (std::uint64_t k : {0, 1, 3, 17, 511, 512, 513, 1100}) {
    // Heights 1 to 40 cover full groups of eight and every remainder.
    for (std::uint64_t m = 1; m <= 40; ++m) {
      if (k > 600 && m % 7 != 3) continue;  // the deep panels on a few heights keep the test quick
      for (std::uint64_t n = 1; n <= 5; ++n) {
        // For k 17, m 3, n 2 the seed is 17032: beta index 2 gives 1.0, alpha 1.0, ldx 2, ldy 3,
        // no specials.
        const std::uint32_t seed = static_cast<std::uint32_t>(k * 1000 + m * 10 + n);
        const float beta = betas[seed % std::size(betas)];
        const float alpha = seed % 3 == 0 ? -0.75f : 1.0f;
        // ldy may equal 1 when n is 1, so the rows of Y are then adjacent with no gap.
        const std::uint64_t ldx = n + (seed % 2) * 3, ldy = n == 1 && seed % 4 == 0 ? 1 : n + (seed % 3);
        const Product p(m, k, n, ldx, ldy, alpha, beta, seed, seed % 5 == 0);
        const auto want = p.reference();
        const std::string what = "M " + std::to_string(m) + " K " + std::to_string(k) + " N " + std::to_string(n);
        for (const auto& build : all_builds()) {
          expect_same(p.run(build.impl), want, build.name + " " + what);
          // Stops at the first mismatch so one fault does not report every later shape.
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(PackedMatrix, VoiceActivityShapesMatchAcrossBuilds) {
  const struct {
    std::uint64_t m, k, n;
    float beta;
  } shapes[] = {{128, 387, 4, 0.0f}, {64, 384, 2, 0.0f}, {64, 192, 1, 0.0f}, {128, 192, 1, 0.0f}, {512, 256, 1, 1.0f}};
  for (const auto& s : shapes) {
    const Product p(s.m, s.k, s.n, s.n, s.n, 1.0f, s.beta, 77, false);
    // The scalar result is first held to the reference and then serves as the expected value for
    // the SIMD builds.
    const auto want = p.run(packed_gemm_scalar);
    expect_same(want, p.reference(), "scalar");
    for (const auto& build : simd_builds()) expect_same(p.run(build.impl), want, build.name);
  }
}

TEST(PackedMatrix, BetaAndSpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> w_row;  // one row, K = its length
    float x;                   // every element of X
    float alpha, beta, old_y;
    float want;
  };
  const Case cases[] = {
      {"cancellation kept in double", {1e8f, 1.0f, -1e8f}, 1.0f, 1.0f, 0.0f, 5.0f, 1.0f},
      {"beta 0 never reads a NaN Y", {2.0f, 3.0f}, 1.0f, 1.0f, 0.0f, nan, 5.0f},
      {"beta -0 is 0", {2.0f, 3.0f}, 1.0f, 1.0f, -0.0f, nan, 5.0f},
      {"beta NaN reads Y", {2.0f, 3.0f}, 1.0f, 1.0f, nan, 1.0f, nan},
      {"beta scales the old Y", {2.0f, 3.0f}, 1.0f, 2.0f, 0.5f, 8.0f, 14.0f},
      {"K 0 with beta 0", {}, 1.0f, -0.75f, 0.0f, 3.0f, -0.0f},
      {"K 0 with beta", {}, 1.0f, 1.0f, 2.0f, 3.0f, 6.0f},
      {"infinity propagates", {inf, 1.0f}, 1.0f, 1.0f, 0.0f, 0.0f, inf},
      {"inf - inf is NaN", {inf, -inf}, 1.0f, 1.0f, 0.0f, 0.0f, nan},
      {"NaN in X", {1.0f, 1.0f}, nan, 1.0f, 0.0f, 0.0f, nan},
  };
  for (const auto& build : all_builds()) {
    for (const auto& c : cases) {
      const std::uint64_t k = c.w_row.size();
      // Five equal rows, so the zero rows that pad the group to 8 sit right after them.
      std::vector<float> w;
      for (int r = 0; r < 5; ++r) w.insert(w.end(), c.w_row.begin(), c.w_row.end());
      const PackedMatrix p(w.data(), 5, k, k);
      const std::vector<float> x(k + 1, c.x);
      std::vector<float> y(5, c.old_y);
      // With N 1, ldx 1 and ldy 1, each of the five results is the dot product of the row with a
      // constant X.
      build.impl(p.data.data(), 5, k, 1, c.alpha, x.data(), 1, c.beta, y.data(), 1);
      for (int r = 0; r < 5; ++r) {
        if (std::isnan(c.want)) {
          EXPECT_TRUE(std::isnan(y[r])) << build.name << ": " << c.what;
        } else {
          EXPECT_EQ(bits(y[r]), bits(c.want)) << build.name << ": " << c.what << " gave " << y[r];
        }
      }
    }
  }
}

TEST(PackedMatrix, RowsBeyondTheMatrixAreNeverTouched) {
  for (std::uint64_t m : {5, 13, 33}) {
    for (std::uint64_t n : {1, 3}) {
      for (float beta : {0.0f, 1.0f}) {
        const Product p(m, 9, n, n, n, 1.0f, beta, 5, false);
        for (const auto& build : all_builds()) {
          const PackedMatrix packed(p.w.data(), m, 9, 9);
          std::vector<float> y = p.y;
          // 64 extra sentinels after Y. M 5, 13 and 33 leave 3, 3 and 7 pad rows in the last
          // group, whose results would land there if written.
          y.resize(y.size() + 64, from_bits(kSentinel));
          build.impl(packed.data.data(), m, 9, n, 1.0f, p.x.data(), n, beta, y.data(), n);
          for (std::size_t i = p.y.size(); i < y.size(); ++i) {
            ASSERT_EQ(bits(y[i]), kSentinel) << build.name << " M " << m << " wrote at " << i;
          }
        }
      }
    }
  }
}

TEST(PackedMatrix, MultiplyIsTheSingleColumnProduct) {
  const auto w = values(37 * 600, 1, false), x = values(600, 2, false), y0 = values(37, 3, false);
  const PackedMatrix p(w.data(), 37, 600, 600);
  std::vector<float> got = y0, want = y0;
  // multiply is expected to equal gemm with N 1 and unit strides; 37 rows leave a partial last
  // group.
  p.multiply(0.5f, x.data(), 1.0f, got.data());
  packed_gemm_scalar(p.data.data(), 37, 600, 1, 0.5f, x.data(), 1, 1.0f, want.data(), 1);
  expect_same(got, want, "multiply");
}

TEST(PackedMatrix, Dot128SumsInOrderInDouble) {
  std::vector<float> ones(128, 1.0f), a(128, 0.0f);
  a[0] = 1e8f;
  a[1] = 1.0f;
  a[2] = -1e8f;
  // 1e8 + 1 in float rounds back to 1e8, so only a double sum gives 1.
  EXPECT_EQ(dot128(a.data(), ones.data()), 1.0f);  // a float sum would give 0
  // In order, 1e17 + 1 loses the 1 and the second 1 survives; pairwise, both would be lost.
  a.assign(128, 0.0f);
  a[0] = 1e17f;
  a[1] = 1.0f;
  a[2] = -1e17f;
  a[3] = 1.0f;
  const double in_order = ((static_cast<double>(a[0]) + 1.0) + static_cast<double>(a[2])) + 1.0;
  EXPECT_EQ(dot128(a.data(), ones.data()), static_cast<float>(in_order));
  const auto b = values(128, 4, false), c = values(128, 5, false);
  double sum = 0.0;
  for (int i = 0; i < 128; ++i) sum += static_cast<double>(b[i]) * c[i];
  // Random values check the in-order double sum of exact products, rounded once at the end.
  EXPECT_EQ(bits(dot128(b.data(), c.data())), bits(static_cast<float>(sum)));
}

}  // namespace
}  // namespace pimlet
