// The 128-bit build: four-lane registers, one query row of attention scores at a time.
#include <emmintrin.h>

#include "speech/ops/matmul_accumulate.h"
#include "speech/ops/matmul_accumulate_lanes.h"

namespace pimlet::pocket_tts {
namespace {

// Lanes policy for the shared bodies: four floats per __m128 register and one query row per
// attention pass. An attention score's eight partial sums therefore take two registers (8 / 4),
// and a 64-column pass keeps sixteen accumulators.
struct Sse2Lanes {
  using F = __m128;
  static constexpr int width = 4;
  static constexpr int rows = 1;
  static F zero() { return _mm_setzero_ps(); }
  static F set(float v) { return _mm_set1_ps(v); }
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
};

}  // namespace

void matmul_accumulate_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const float* A, std::ptrdiff_t lda,
                            const float* B, std::ptrdiff_t ldb, float beta, float* C, std::ptrdiff_t ldc) {
  matmul_accumulate_lanes<Sse2Lanes>(M, N, K, A, lda, B, ldb, beta, C, ldc);
}

// K must be a multiple of 8. With rows = 1, every query row goes through the vector loop, and only
// the columns after the last full group of four fall to the portable build.
void attention_scores_sse2(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, float scale, const float* A,
                           std::ptrdiff_t lda, const float* B, std::ptrdiff_t ldb, float* S, std::ptrdiff_t lds) {
  attention_scores_lanes<Sse2Lanes>(M, N, K, scale, A, lda, B, ldb, S, lds);
}

}  // namespace pimlet::pocket_tts
