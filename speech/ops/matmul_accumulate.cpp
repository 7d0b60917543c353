/*
 * Holds the portable builds of the row-major accumulate and of the attention score product, plus
 * dispatchers that choose AVX2, SSE2 or portable from `simd_level()`. The accumulate adds one k at
 * a time in increasing order and skips exact-zero multipliers. The scores keep eight lane sums
 * folded by `fold_lanes`.
 */
#include "speech/ops/matmul_accumulate.h"

#include "speech/engine/engine_settings.h"

namespace pimlet::pocket_tts {

void matmul_accumulate_portable(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                                std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                                std::ptrdiff_t ldc) {
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    scale_row(c, N, beta);
    for (std::ptrdiff_t k = 0; k < K; ++k) {
      const float a = A[i * lda + k];
      // Skipping an exact zero also keeps an infinite or NaN entry of B out of C, where 0 *
      // infinity would add a NaN.
      if (a == 0.0f) continue;
      const float* b = B + k * ldb;
      for (std::ptrdiff_t j = 0; j < N; ++j) {
        const float product = a * b[j];
        c[j] += product;
      }
    }
  }
}

void attention_scores_portable(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                               std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    const float* a = A + i * lda;
    for (std::ptrdiff_t j = 0; j < N; ++j) {
      const float* b = B + j * ldb;
      float sum = 0.0f;
      std::ptrdiff_t k = 0;
      if (K >= 8) {
        // Two four-lane partial sums, the same lanes the vector builds keep.
        float lanes[8] = {};
        for (; k + 8 <= K; k += 8) {
          for (int l = 0; l < 8; ++l) {
            const float product = a[k + l] * b[k + l];
            lanes[l] += product;
          }
        }
        // Lane l holds the products at every k with k mod 8 = l, over the full blocks of eight.
        sum = fold_lanes(lanes);
      }
      // The tail covers what remains after the last full block of eight, or all of K when K is
      // below 8.
      for (; k < K; ++k) {
        const float product = a[k] * b[k];
        sum += product;
      }
      // Scale is applied once to the finished sum, not to each product.
      S[i * lds + j] = sum * scale;
    }
  }
}

void matmul_accumulate(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A, std::ptrdiff_t lda,
                       const float* B, std::ptrdiff_t ldb, float beta, float* C, std::ptrdiff_t ldc) {
  switch (simd_level()) {
    case 2: matmul_accumulate_avx2(M, N, K, A, lda, B, ldb, beta, C, ldc); break;
    case 1: matmul_accumulate_sse2(M, N, K, A, lda, B, ldb, beta, C, ldc); break;
    default: matmul_accumulate_portable(M, N, K, A, lda, B, ldb, beta, C, ldc); break;
  }
}

void attention_scores(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                      std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  // The vector score builds run only for K divisible by 8: D = 64 uses them, while D = 12 falls
  // back to the portable build.
  const int level = K % 8 == 0 ? simd_level() : 0;
  switch (level) {
    case 2: attention_scores_avx2(M, N, K, scale, A, lda, B, ldb, S, lds); break;
    case 1: attention_scores_sse2(M, N, K, scale, A, lda, B, ldb, S, lds); break;
    default: attention_scores_portable(M, N, K, scale, A, lda, B, ldb, S, lds); break;
  }
}

}  // namespace pimlet::pocket_tts
