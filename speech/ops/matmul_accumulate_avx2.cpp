// The 256-bit build: eight-lane registers, two query rows of attention scores at a time. No FMA.
#include <immintrin.h>

#include "speech/ops/matmul_accumulate.h"

// Only the code below is built for AVX2: the shared inline helpers of the header keep their plain
// builds, which the other builds link against too.
#pragma GCC push_options
#pragma GCC target("avx2")

#include "speech/ops/matmul_accumulate_lanes.h"

namespace pimlet::pocket_tts {
namespace {

struct Avx2Lanes {
  using F = __m256;
  static constexpr int width = 8;
  static constexpr int rows = 2;
  static F zero() { return _mm256_setzero_ps(); }
  static F set(float v) { return _mm256_set1_ps(v); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
};

}  // namespace

void matmul_accumulate_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A, std::ptrdiff_t lda,
                            const float* B, std::ptrdiff_t ldb, float beta, float* C, std::ptrdiff_t ldc) {
  matmul_accumulate_lanes<Avx2Lanes>(M, N, K, A, lda, B, ldb, beta, C, ldc);
}

void attention_scores_avx2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  attention_scores_lanes<Avx2Lanes>(M, N, K, scale, A, lda, B, ldb, S, lds);
}

}  // namespace pimlet::pocket_tts

#pragma GCC pop_options
