// The 256-bit build: 64 columns per pass in eight eight-lane accumulators, then eight-lane steps and
// single columns; every column adds its terms in increasing k like the portable build. No FMA.
#include <immintrin.h>

#include "speech/ops/matmul_accumulate.h"

// Only the code below is built for AVX2: the shared inline helpers of the header keep their plain
// builds, which the other builds link against too.
#pragma GCC target("avx2")

namespace pimlet::pocket_tts {

void matmul_accumulate_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                            std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                            std::ptrdiff_t ldc) {
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    const float* a_row = A + i * lda;
    scale_row(c, N, beta);
    std::ptrdiff_t j = 0;
    for (; j + 64 <= N; j += 64) {
      __m256 acc[8];
      for (int r = 0; r < 8; ++r) acc[r] = _mm256_loadu_ps(c + j + 8 * r);
      for (std::ptrdiff_t k = 0; k < K; ++k) {
        const float a = a_row[k];
        if (a == 0.0f) continue;
        const __m256 av = _mm256_set1_ps(a);
        const float* b = B + k * ldb + j;
        for (int r = 0; r < 8; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(av, _mm256_loadu_ps(b + 8 * r)));
      }
      for (int r = 0; r < 8; ++r) _mm256_storeu_ps(c + j + 8 * r, acc[r]);
    }
    for (; j + 8 <= N; j += 8) {
      __m256 acc = _mm256_loadu_ps(c + j);
      for (std::ptrdiff_t k = 0; k < K; ++k) {
        const float a = a_row[k];
        if (a == 0.0f) continue;
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(a), _mm256_loadu_ps(B + k * ldb + j)));
      }
      _mm256_storeu_ps(c + j, acc);
    }
    for (; j < N; ++j) {
      float v = c[j];
      for (std::ptrdiff_t k = 0; k < K; ++k) {
        const float a = a_row[k];
        if (a == 0.0f) continue;
        const float product = a * B[k * ldb + j];
        v += product;
      }
      c[j] = v;
    }
  }
}

// K is a multiple of 8: two query rows and four keys at a time, eight-lane partial sums.
void attention_scores_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  alignas(32) float lanes[8];
  std::ptrdiff_t i = 0;
  for (; i + 2 <= M; i += 2) {
    const float* a0 = A + i * lda;
    const float* a1 = a0 + lda;
    std::ptrdiff_t j = 0;
    for (; j + 4 <= N; j += 4) {
      __m256 s0[4], s1[4];
      for (int q = 0; q < 4; ++q) s0[q] = s1[q] = _mm256_setzero_ps();
      for (std::ptrdiff_t k = 0; k < K; k += 8) {
        const __m256 x0 = _mm256_loadu_ps(a0 + k), x1 = _mm256_loadu_ps(a1 + k);
        for (int q = 0; q < 4; ++q) {
          const __m256 b = _mm256_loadu_ps(B + (j + q) * ldb + k);
          s0[q] = _mm256_add_ps(s0[q], _mm256_mul_ps(x0, b));
          s1[q] = _mm256_add_ps(s1[q], _mm256_mul_ps(x1, b));
        }
      }
      for (int q = 0; q < 4; ++q) {
        _mm256_store_ps(lanes, s0[q]);
        S[i * lds + j + q] = (K > 0 ? fold_lanes(lanes) : 0.0f) * scale;
        _mm256_store_ps(lanes, s1[q]);
        S[(i + 1) * lds + j + q] = (K > 0 ? fold_lanes(lanes) : 0.0f) * scale;
      }
    }
    if (j < N) attention_scores_portable(2, N - j, K, scale, a0, lda, B + j * ldb, ldb, S + i * lds + j, lds);
  }
  if (i < M) attention_scores_portable(M - i, N, K, scale, A + i * lda, lda, B, ldb, S + i * lds, lds);
}

}  // namespace pimlet::pocket_tts
