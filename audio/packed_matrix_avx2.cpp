// AVX2 build of the packed product: tiles of 8 x 4 and 8 x 3 doubles, 16 x 2 (else 8 x 2) for two
// columns and 32 x 1 (else 8 x 1) for one, 4 doubles per register. Everything below the pragma is
// compiled for AVX2 (no FMA) and is reached only through packed_gemm_avx2.
#include <immintrin.h>

#include <cstdint>

#include "audio/packed_matrix.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/packed_matrix_lanes.h"

namespace pimlet {
namespace {

struct Avx2Lanes {
  using D = __m256d;
  static constexpr std::uint64_t width = 4;
  static constexpr std::uint64_t max_cols = 4;

  static D zero() { return _mm256_setzero_pd(); }
  static D set(double v) { return _mm256_set1_pd(v); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static void store_doubles(double* p, D v) { _mm256_storeu_pd(p, v); }
  // The 8 packed floats of one column of a row group, widened to 2 registers of 4 doubles.
  static void widen8(const float* p, D* out) {
    const __m256 v = _mm256_loadu_ps(p);
    out[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    out[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  }
  static D load_floats_widened(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store_floats_narrowed(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
};

GemmTile pick_avx2(int cols, std::uint64_t groups_left, std::uint64_t& taken) {
  switch (cols) {
    case 4:
      return gemm_tile<Avx2Lanes, 1, 4>;
    case 3:
      return gemm_tile<Avx2Lanes, 1, 3>;
    case 2:
      if (groups_left >= 2) {
        taken = 2;
        return gemm_tile<Avx2Lanes, 2, 2>;
      }
      return gemm_tile<Avx2Lanes, 1, 2>;
    default:
      if (groups_left >= 4) {
        taken = 4;
        return gemm_tile<Avx2Lanes, 4, 1>;
      }
      return gemm_tile<Avx2Lanes, 1, 1>;
  }
}

}  // namespace

void packed_gemm_avx2(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                      std::uint64_t ldx, float beta, float* y, std::uint64_t ldy) {
  gemm_lanes<Avx2Lanes>(w, m, k, n, alpha, x, ldx, beta, y, ldy, pick_avx2);
}

}  // namespace pimlet

#pragma GCC pop_options
