// AVX2 sums of squares and peaks of sample views; reached only through the SIMD level.
#include <immintrin.h>

#include <cstdint>

#include "audio/yamnet/pcm_view.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/yamnet/pcm_view_lanes.h"

namespace pimlet::yamnet {
namespace {

// Lanes policy for AVX2: D holds four doubles and F eight floats, so the sums step in blocks of 16
// samples and the peaks in blocks of 8.
struct Avx2Lanes {
  using D = __m256d;
  using F = __m256;
  static constexpr std::uint64_t double_lanes = 4;

  static D zero() { return _mm256_setzero_pd(); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  // An unaligned load of four floats, widened to doubles before squaring, so the products carry no
  // float rounding.
  static D widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static double sum(D t) {
    // Folds the upper 128-bit half onto the lower one, then adds the two remaining lanes: (t0 +
    // t2) + (t1 + t3).
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    return _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
  }

  static F zero_floats() { return _mm256_setzero_ps(); }
  static F load_floats(const float* p) { return _mm256_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F max_abs(F peak, F v) {
    // Clearing bit 31 of each float, the sign bit, gives |v| without a comparison or negation.
    return _mm256_max_ps(peak, _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
  }
};

}  // namespace

double sum_squares_avx2(const float* x, std::uint64_t n) { return sum_squares_lanes<Avx2Lanes>(x, n); }
float peak_abs_avx2(const float* x, std::uint64_t n) { return peak_abs_lanes<Avx2Lanes>(x, n); }

}  // namespace pimlet::yamnet

#pragma GCC pop_options
