#pragma once

#include <cstddef>

namespace pimlet::pocket_tts {

// C <- beta*C + A*B for row-major float matrices (strides in floats): A is M x K, B is K x N, C is
// M x N. beta exactly 0 clears C (NaN included); beta exactly 1 keeps it. Terms are added in
// increasing k, each product rounded before it is added, and exact-zero multipliers of A are
// skipped, so every build gives the same bits. The build follows simd_level() on every call.
void matmul_accumulate(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A, std::ptrdiff_t lda,
                       const float* B, std::ptrdiff_t ldb, float beta, float* C, std::ptrdiff_t ldc);

// S[i][j] = scale * sum over k < K of A[i][k]*B[j][k], for i < M, j < N (strides in floats). The
// sum is complete before it is scaled.
void attention_scores(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                      std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds);

// The builds, for tests and benchmarks that compare them directly.
using MatmulAccumulateFn = void (*)(std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, const float*, std::ptrdiff_t,
                                    const float*, std::ptrdiff_t, float, float*, std::ptrdiff_t);
using AttentionScoresFn = void (*)(std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, float, const float*,
                                   std::ptrdiff_t, const float*, std::ptrdiff_t, float*, std::ptrdiff_t);
void matmul_accumulate_portable(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                                std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                                std::ptrdiff_t ldc);
void matmul_accumulate_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                            std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                            std::ptrdiff_t ldc);
void matmul_accumulate_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                            std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                            std::ptrdiff_t ldc);
void attention_scores_portable(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                               std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds);
void attention_scores_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds);
void attention_scores_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds);

// Shared by the builds: the beta step of one row of C.
inline void scale_row(float* c, std::ptrdiff_t n, float beta) {
  if (beta == 0.0f) {
    for (std::ptrdiff_t j = 0; j < n; ++j) c[j] = 0.0f;
  } else if (beta != 1.0f) {
    for (std::ptrdiff_t j = 0; j < n; ++j) c[j] *= beta;
  }
}

// Shared by the score builds: eight lane sums folded in one fixed order.
inline float fold_lanes(const float* l) { return ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7])); }

}  // namespace pimlet::pocket_tts
