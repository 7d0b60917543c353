// SSE2 build of the packed product: tiles of 8 x 2 doubles, or 16 x 1 / 8 x 1 for a single column,
// 2 doubles per register. SSE2 is the x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include <cstdint>

#include "audio/packed_matrix.h"
#include "audio/packed_matrix_lanes.h"

namespace pimlet {
namespace {

struct Sse2Lanes {
  using D = __m128d;
  static constexpr std::uint64_t width = 2;
  static constexpr std::uint64_t max_cols = 2;

  static D zero() { return _mm_setzero_pd(); }
  static D set(double v) { return _mm_set1_pd(v); }
  static D add(D a, D b) { return _mm_add_pd(a, b); }
  static D mul(D a, D b) { return _mm_mul_pd(a, b); }
  static void store_doubles(double* p, D v) { _mm_storeu_pd(p, v); }
  // The 8 packed floats of one column of a row group, widened to 4 registers of 2 doubles.
  static void widen8(const float* p, D* out) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    out[0] = _mm_cvtps_pd(a);
    out[1] = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    out[2] = _mm_cvtps_pd(b);
    out[3] = _mm_cvtps_pd(_mm_movehl_ps(b, b));
  }
  static D load_floats_widened(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static void store_floats_narrowed(float* p, D v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
  }
};

GemmTile pick_sse2(int cols, std::uint64_t groups_left, std::uint64_t& taken) {
  if (cols == 2) return gemm_tile<Sse2Lanes, 1, 2>;
  if (groups_left >= 2) {
    taken = 2;
    return gemm_tile<Sse2Lanes, 2, 1>;
  }
  return gemm_tile<Sse2Lanes, 1, 1>;
}

}  // namespace

void packed_gemm_sse2(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                      std::uint64_t ldx, float beta, float* y, std::uint64_t ldy) {
  gemm_lanes<Sse2Lanes>(w, m, k, n, alpha, x, ldx, beta, y, ldy, pick_sse2);
}

}  // namespace pimlet
