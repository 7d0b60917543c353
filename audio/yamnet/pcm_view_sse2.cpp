// SSE2 sums of squares and peaks of sample views.
#include <emmintrin.h>

#include <cstdint>

#include "audio/yamnet/pcm_view.h"
#include "audio/yamnet/pcm_view_lanes.h"

namespace pimlet::yamnet {
namespace {

// Lanes policy for SSE2: D holds two doubles and F four floats, so the sums step in blocks of 8
// samples and the peaks in blocks of 4.
struct Sse2Lanes {
  using D = __m128d;
  using F = __m128;
  static constexpr std::uint64_t double_lanes = 2;

  static D zero() { return _mm_setzero_pd(); }
  static D add(D a, D b) { return _mm_add_pd(a, b); }
  static D mul(D a, D b) { return _mm_mul_pd(a, b); }
  // _mm_loadl_epi64 reads only 8 bytes, the two floats at p, so the last widen of a block of 8
  // stays inside it.
  static D widen(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  // Lane 0 plus lane 1; the upper lane is moved down with unpackhi.
  static double sum(D t) { return _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t)); }

  static F zero_floats() { return _mm_setzero_ps(); }
  static F load_floats(const float* p) { return _mm_loadu_ps(p); }
  static void store_floats(float* p, F v) { _mm_storeu_ps(p, v); }
  static F max_abs(F peak, F v) {
    // Clearing bit 31, the sign bit, of each float gives its absolute value before the lane-wise
    // maximum.
    return _mm_max_ps(peak, _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))));
  }
};

}  // namespace

double sum_squares_sse2(const float* x, std::uint64_t n) { return sum_squares_lanes<Sse2Lanes>(x, n); }
float peak_abs_sse2(const float* x, std::uint64_t n) { return peak_abs_lanes<Sse2Lanes>(x, n); }

}  // namespace pimlet::yamnet
