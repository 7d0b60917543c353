// The SSE2 lanes policy of the float kernels: 4 floats (or 2 doubles) per register, the partial last
// vector through a small buffer. Include only from an SSE2 build's own source file.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace pimlet {
namespace {

struct Sse2Lanes {
  using F = __m128;
  using D = __m128d;
  using Tail = std::uint64_t;  // lanes of the partial last vector; 0 for a whole one
  static constexpr std::uint64_t width = 4;
  static constexpr Tail whole = 0;
  static Tail tail(std::uint64_t lanes) { return lanes; }

  static F load_or(const float* p, Tail t, float fill) {
    alignas(16) float buffer[4] = {fill, fill, fill, fill};
    for (Tail k = 0; k < t; ++k) buffer[k] = p[k];
    return _mm_load_ps(buffer);
  }
  static F load(const float* p, Tail t) { return t == whole ? _mm_loadu_ps(p) : load_or(p, t, 0.0f); }
  static void store(float* p, F v, Tail t) {
    if (t == whole) {
      _mm_storeu_ps(p, v);
      return;
    }
    alignas(16) float buffer[4];
    _mm_store_ps(buffer, v);
    for (Tail k = 0; k < t; ++k) p[k] = buffer[k];
  }

  static F set(float v) { return _mm_set1_ps(v); }
  static F zero() { return _mm_setzero_ps(); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F bit_and(F a, F b) { return _mm_and_ps(a, b); }
  static F greater_equal(F a, F b) { return _mm_cmpge_ps(a, b); }
  static F less_equal(F a, F b) { return _mm_cmple_ps(a, b); }
  static bool all(F mask) { return _mm_movemask_ps(mask) == 0xF; }

  static D set_d(double v) { return _mm_set1_pd(v); }
  static D zero_d() { return _mm_setzero_pd(); }
  static D load_d(const double* p) { return _mm_loadu_pd(p); }
  static void store_d(double* p, D v) { _mm_storeu_pd(p, v); }
  static D add_d(D a, D b) { return _mm_add_pd(a, b); }
  static D sub_d(D a, D b) { return _mm_sub_pd(a, b); }
  static D div_d(D a, D b) { return _mm_div_pd(a, b); }
  static D max_d(D a, D b) { return _mm_max_pd(a, b); }
  static D mul_d(D a, D b) { return _mm_mul_pd(a, b); }
  static D sqrt_d(D a) { return _mm_sqrt_pd(a); }
  static D low(F v) { return _mm_cvtps_pd(v); }
  static D high(F v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
  static F join(D lo, D hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

  // (a0 a1 a2 a3), (b0 b1 b2 b3) into (a0 a2 b0 b2), (a1 a3 b1 b3).
  static void split_pairs(F a, F b, F& even, F& odd) {
    even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }

  static void transpose_tile(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
    __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + a), r2 = _mm_loadu_ps(src + 2 * a),
           r3 = _mm_loadu_ps(src + 3 * a);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + b, r1);
    _mm_storeu_ps(dst + 2 * b, r2);
    _mm_storeu_ps(dst + 3 * b, r3);
  }
};

}  // namespace
}  // namespace pimlet
