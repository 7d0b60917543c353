// Lane bodies of the SSE2 and AVX2 products, written once over a lanes policy L that each build
// defines: W floats per register, and how many query rows its attention scores take at a time.
// Include only from a build's own source file, after its target options: the anonymous namespace
// gives each build its own copy compiled for its own instruction set.
#pragma once

#include <cstddef>

#include "speech/ops/matmul_accumulate.h"

namespace pimlet::pocket_tts {
namespace {

// Passes of 64 columns, then of 8, then single columns; every column adds its terms in increasing
// k like the portable build, and a zero of A adds nothing.
template <class L, int Columns>
inline void accumulate_columns(float* c, const float* a_row, std::ptrdiff_t K, const float* B, std::ptrdiff_t ldb) {
  constexpr int regs = Columns / L::width;
  typename L::F acc[regs];
  for (int r = 0; r < regs; ++r) acc[r] = L::load(c + L::width * r);
  for (std::ptrdiff_t k = 0; k < K; ++k) {
    const float a = a_row[k];
    if (a == 0.0f) continue;
    const typename L::F av = L::set(a);
    const float* b = B + k * ldb;
    for (int r = 0; r < regs; ++r) acc[r] = L::add(acc[r], L::mul(av, L::load(b + L::width * r)));
  }
  for (int r = 0; r < regs; ++r) L::store(c + L::width * r, acc[r]);
}

template <class L>
void matmul_accumulate_lanes(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A, std::ptrdiff_t lda,
                             const float* B, std::ptrdiff_t ldb, float beta, float* C, std::ptrdiff_t ldc) {
  for (std::ptrdiff_t i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    const float* a_row = A + i * lda;
    scale_row(c, N, beta);
    std::ptrdiff_t j = 0;
    for (; j + 64 <= N; j += 64) accumulate_columns<L, 64>(c + j, a_row, K, B + j, ldb);
    for (; j + 8 <= N; j += 8) accumulate_columns<L, 8>(c + j, a_row, K, B + j, ldb);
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

// K is a multiple of 8: L::rows query rows and four keys at a time, eight partial sums per score
// in 8 / W registers, folded in the portable build's order.
template <class L>
void attention_scores_lanes(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                            std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  constexpr int rows = L::rows;
  constexpr int parts = 8 / L::width;
  alignas(32) float lanes[8];
  std::ptrdiff_t i = 0;
  for (; i + rows <= M; i += rows) {
    const float* a = A + i * lda;
    std::ptrdiff_t j = 0;
    for (; j + 4 <= N; j += 4) {
      typename L::F s[rows][4][parts];
      for (int r = 0; r < rows; ++r) {
        for (int q = 0; q < 4; ++q) {
          for (int p = 0; p < parts; ++p) s[r][q][p] = L::zero();
        }
      }
      for (std::ptrdiff_t k = 0; k < K; k += 8) {
        typename L::F x[rows][parts];
        for (int r = 0; r < rows; ++r) {
          for (int p = 0; p < parts; ++p) x[r][p] = L::load(a + r * lda + k + L::width * p);
        }
        for (int q = 0; q < 4; ++q) {
          for (int p = 0; p < parts; ++p) {
            const typename L::F b = L::load(B + (j + q) * ldb + k + L::width * p);
            for (int r = 0; r < rows; ++r) s[r][q][p] = L::add(s[r][q][p], L::mul(x[r][p], b));
          }
        }
      }
      for (int r = 0; r < rows; ++r) {
        for (int q = 0; q < 4; ++q) {
          for (int p = 0; p < parts; ++p) L::store(lanes + L::width * p, s[r][q][p]);
          S[(i + r) * lds + j + q] = (K > 0 ? fold_lanes(lanes) : 0.0f) * scale;
        }
      }
    }
    if (j < N) attention_scores_portable(rows, N - j, K, scale, a, lda, B + j * ldb, ldb, S + i * lds + j, lds);
  }
  if (i < M) attention_scores_portable(M - i, N, K, scale, A + i * lda, lda, B, ldb, S + i * lds, lds);
}

}  // namespace
}  // namespace pimlet::pocket_tts
