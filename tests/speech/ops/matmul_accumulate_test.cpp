/*
 * Checks the matmul_accumulate and attention_scores kernels in each listed build. The matmul
 * builds are checked against hand-worked sums and bit for bit against the portable build. The
 * score builds are checked against a double-precision reference. Strided layouts with padding
 * columns show whether a build writes beyond its N output columns.
 */
#include "speech/ops/matmul_accumulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/bit_compare.h"

namespace pimlet::pocket_tts {
namespace {

// Each entry pairs a build's name with its function; every test loops over these lists, so each
// build sees identical inputs.
const auto kMatmulBuilds =
    test::all_builds_of<MatmulAccumulateFn>(matmul_accumulate_portable, matmul_accumulate_sse2, matmul_accumulate_avx2);
const auto kScoreBuilds =
    test::all_builds_of<AttentionScoresFn>(attention_scores_portable, attention_scores_sse2, attention_scores_avx2);

// Values are uniform in [-2, 2). with_zeros puts exact zeros at indices 1, 6, 11 and so on, which
// exercises the skipping of zero terms of A.
std::vector<float> random_floats(std::size_t n, std::uint32_t seed, bool with_zeros) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = with_zeros && i % 5 == 1 ? 0.0f : dist(rng);
  return v;
}

TEST(MatmulAccumulate, BetaDecidesWhatHappensToC) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Arguments are (M, N, K, A, lda, B, ldb, beta, C, ldc), giving C = beta * C + A * B. Row 0 of A
  // gives 1 + 2 = 3 and row 1 gives 0 + 3 = 3, so every product element is 3.
  const std::vector<float> A{1, 2, 0, 3}, B{1, 1, 1, 1, 1, 1};  // A 2x2, B 2x3
  for (const auto& build : kMatmulBuilds) {
    SCOPED_TRACE(build.name);
    // C starts as NaN, so a result of 3 with beta 0 or -0 shows that C's old value is not read at
    // all when beta is zero.
    std::vector<float> C(6, nan);
    build.impl(2, 3, 2, A.data(), 2, B.data(), 3, 0.0f, C.data(), 3);
    EXPECT_EQ(C, (std::vector<float>{3, 3, 3, 3, 3, 3}));
    C.assign(6, nan);
    build.impl(2, 3, 2, A.data(), 2, B.data(), 3, -0.0f, C.data(), 3);
    EXPECT_EQ(C, (std::vector<float>{3, 3, 3, 3, 3, 3}));
    C.assign(6, 10.0f);
    build.impl(2, 3, 2, A.data(), 2, B.data(), 3, 1.0f, C.data(), 3);
    EXPECT_EQ(C, (std::vector<float>{13, 13, 13, 13, 13, 13}));
    C.assign(6, 10.0f);
    // 0.5 * 10 + 3 = 8 in every element.
    build.impl(2, 3, 2, A.data(), 2, B.data(), 3, 0.5f, C.data(), 3);
    EXPECT_EQ(C, (std::vector<float>{8, 8, 8, 8, 8, 8}));
    // An all-zero A skips every term, even a NaN row of B.
    const std::vector<float> zeros(4, 0.0f), nan_b(6, nan);
    C.assign(6, nan);
    build.impl(2, 3, 2, zeros.data(), 2, nan_b.data(), 3, 0.0f, C.data(), 3);
    EXPECT_EQ(C, std::vector<float>(6, 0.0f));
  }
}

TEST(MatmulAccumulate, BuildsGiveIdenticalBits) {
  // N values sit around 4, 8, 64 and 72 with neighbours on either side, so vector tails of several
  // widths and the scalar remainder are all reached. K = 0 is the empty product.
  for (const std::ptrdiff_t N : {1, 3, 4, 7, 8, 9, 63, 64, 65, 72, 130}) {
    for (const std::ptrdiff_t K : {0, 1, 5, 17}) {
      for (const float beta : {0.0f, 1.0f, 0.75f}) {
        SCOPED_TRACE(testing::Message() << "N " << N << " K " << K << " beta " << beta);
        // Each leading dimension exceeds its row width, so the layouts have padding; ldc = N + 1
        // leaves one gap column per row at index N.
        const std::ptrdiff_t M = 3, lda = K + 2, ldb = N + 3, ldc = N + 1;
        const auto A = random_floats(static_cast<std::size_t>(M * lda), 1, true);
        const auto B = random_floats(static_cast<std::size_t>(K * ldb), 2, false);
        const auto C0 = random_floats(static_cast<std::size_t>(M * ldc), 3, false);
        std::vector<float> expected = C0;
        matmul_accumulate_portable(M, N, K, A.data(), lda, B.data(), ldb, beta, expected.data(), ldc);
        for (const auto& build : kMatmulBuilds) {
          std::vector<float> C = C0;
          // The gap column holds a sentinel bit pattern that must survive the call, which shows no
          // build wrote past column N - 1.
          for (std::ptrdiff_t i = 0; i < M; ++i) C[static_cast<std::size_t>(i * ldc + N)] = test::from_bits(test::kSentinel);
          build.impl(M, N, K, A.data(), lda, B.data(), ldb, beta, C.data(), ldc);
          for (std::size_t e = 0; e < C.size(); ++e) {
            const bool gap = static_cast<std::ptrdiff_t>(e) % ldc == N;
            // Bits are compared rather than values, so every build must match the portable result
            // exactly, including the sign of zeros. ASSERT stops at the first mismatch.
            ASSERT_EQ(test::bits(C[e]), gap ? test::kSentinel : test::bits(expected[e])) << build.name << " at " << e;
          }
        }
      }
    }
  }
}

TEST(AttentionScores, BuildsMatchADoubleReference) {
  for (const std::ptrdiff_t K : {0, 3, 8, 16, 64, 70}) {
    for (const std::ptrdiff_t M : {1, 2, 3}) {
      // S gets two padding columns past N = 7 (lds = 9), prefilled with 42, which must stay
      // unchanged. Each score is 0.5 times the dot product of row i of A and row j of B.
      const std::ptrdiff_t N = 7, lda = K + 1, ldb = K + 5, lds = N + 2;
      const auto A = random_floats(static_cast<std::size_t>(M * lda), 4, false);
      const auto B = random_floats(static_cast<std::size_t>(N * ldb), 5, false);
      for (const auto& build : kScoreBuilds) {
        if (build.name != "scalar" && K % 8 != 0) continue;  // the vector builds serve multiples of 8
        SCOPED_TRACE(testing::Message() << build.name << " K " << K << " M " << M);
        std::vector<float> S(static_cast<std::size_t>(M * lds), 42.0f);
        build.impl(M, N, K, 0.5f, A.data(), lda, B.data(), ldb, S.data(), lds);
        for (std::ptrdiff_t i = 0; i < M; ++i) {
          for (std::ptrdiff_t j = 0; j < lds; ++j) {
            const float got = S[static_cast<std::size_t>(i * lds + j)];
            if (j >= N) {
              EXPECT_EQ(got, 42.0f);
              continue;
            }
            double ref = 0;
            // The reference sums in double; the tolerance 1e-5 * (1 + |ref|) leaves room for float
            // rounding, so a reference of 3 allows 4e-5.
            for (std::ptrdiff_t k = 0; k < K; ++k) ref += double{A[static_cast<std::size_t>(i * lda + k)]} * B[static_cast<std::size_t>(j * ldb + k)];
            EXPECT_NEAR(got, ref * 0.5, 1e-5 * (1 + std::fabs(ref)));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
