// The 128-bit build: 64 columns per pass in sixteen four-lane accumulators, then pairs of four-lane
// steps and single columns; every column adds its terms in increasing k like the portable build.
#include <emmintrin.h>

#include "speech/ops/matmul_accumulate.h"

namespace pimlet::pocket_tts {

void matmul_accumulate_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A,
                            std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float beta, float* C,
                            std::ptrdiff_t ldc) {
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    const float* a_row = A + i * lda;
    scale_row(c, N, beta);
    std::ptrdiff_t j = 0;
    for (; j + 64 <= N; j += 64) {
      __m128 acc[16];
      for (int r = 0; r < 16; ++r) acc[r] = _mm_loadu_ps(c + j + 4 * r);
      for (std::ptrdiff_t k = 0; k < K; ++k) {
        const float a = a_row[k];
        if (a == 0.0f) continue;
        const __m128 av = _mm_set1_ps(a);
        const float* b = B + k * ldb + j;
        for (int r = 0; r < 16; ++r) acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(av, _mm_loadu_ps(b + 4 * r)));
      }
      for (int r = 0; r < 16; ++r) _mm_storeu_ps(c + j + 4 * r, acc[r]);
    }
    for (; j + 8 <= N; j += 8) {
      __m128 lo = _mm_loadu_ps(c + j), hi = _mm_loadu_ps(c + j + 4);
      for (std::ptrdiff_t k = 0; k < K; ++k) {
        const float a = a_row[k];
        if (a == 0.0f) continue;
        const __m128 av = _mm_set1_ps(a);
        const float* b = B + k * ldb + j;
        lo = _mm_add_ps(lo, _mm_mul_ps(av, _mm_loadu_ps(b)));
        hi = _mm_add_ps(hi, _mm_mul_ps(av, _mm_loadu_ps(b + 4)));
      }
      _mm_storeu_ps(c + j, lo);
      _mm_storeu_ps(c + j + 4, hi);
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

// K is a multiple of 8: four keys at a time per query row, eight lanes as two four-lane halves.
void attention_scores_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  alignas(16) float lanes[8];
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    const float* a = A + i * lda;
    std::ptrdiff_t j = 0;
    for (; j + 4 <= N; j += 4) {
      __m128 lo[4], hi[4];
      for (int q = 0; q < 4; ++q) lo[q] = hi[q] = _mm_setzero_ps();
      for (std::ptrdiff_t k = 0; k < K; k += 8) {
        const __m128 a0 = _mm_loadu_ps(a + k), a1 = _mm_loadu_ps(a + k + 4);
        for (int q = 0; q < 4; ++q) {
          const float* b = B + (j + q) * ldb + k;
          lo[q] = _mm_add_ps(lo[q], _mm_mul_ps(a0, _mm_loadu_ps(b)));
          hi[q] = _mm_add_ps(hi[q], _mm_mul_ps(a1, _mm_loadu_ps(b + 4)));
        }
      }
      for (int q = 0; q < 4; ++q) {
        _mm_store_ps(lanes, lo[q]);
        _mm_store_ps(lanes + 4, hi[q]);
        S[i * lds + j + q] = (K > 0 ? fold_lanes(lanes) : 0.0f) * scale;
      }
    }
    if (j < N) attention_scores_portable(1, N - j, K, scale, a, lda, B + j * ldb, ldb, S + i * lds + j, lds);
  }
}

}  // namespace pimlet::pocket_tts
