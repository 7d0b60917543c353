// The AVX2 lanes policy of the float kernels: 8 floats (4 doubles) per register, the partial last
// vector through masked loads and stores. Include only from an AVX2 build's own source file, after
// its target options.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace pimlet {
namespace {

// Lane masks for the first r lanes: 8 - r entries into this row.
alignas(32) constexpr std::int32_t mask_row[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

struct Avx2Lanes {
  using F = __m256;
  using D = __m256d;
  using Tail = const __m256i*;  // mask of the partial last vector; null for a whole one
  static constexpr std::uint64_t width = 8;
  static constexpr Tail whole = nullptr;
  static Tail tail(std::uint64_t lanes) { return reinterpret_cast<const __m256i*>(mask_row + 8 - lanes); }

  static F load(const float* p, Tail t) {
    return t ? _mm256_maskload_ps(p, _mm256_loadu_si256(t)) : _mm256_loadu_ps(p);
  }
  static F load_or(const float* p, Tail t, float fill) {
    const __m256i mask = _mm256_loadu_si256(t);
    return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, mask), _mm256_castsi256_ps(mask));
  }
  static void store(float* p, F v, Tail t) {
    if (t) {
      _mm256_maskstore_ps(p, _mm256_loadu_si256(t), v);
    } else {
      _mm256_storeu_ps(p, v);
    }
  }

  static F set(float v) { return _mm256_set1_ps(v); }
  static F zero() { return _mm256_setzero_ps(); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F bit_and(F a, F b) { return _mm256_and_ps(a, b); }
  static F greater_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F less_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static bool all(F mask) { return _mm256_movemask_ps(mask) == 0xFF; }

  static D set_d(double v) { return _mm256_set1_pd(v); }
  static D zero_d() { return _mm256_setzero_pd(); }
  static D load_d(const double* p) { return _mm256_loadu_pd(p); }
  static void store_d(double* p, D v) { _mm256_storeu_pd(p, v); }
  static D add_d(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub_d(D a, D b) { return _mm256_sub_pd(a, b); }
  static D div_d(D a, D b) { return _mm256_div_pd(a, b); }
  static D max_d(D a, D b) { return _mm256_max_pd(a, b); }
  static D mul_d(D a, D b) { return _mm256_mul_pd(a, b); }
  static D sqrt_d(D a) { return _mm256_sqrt_pd(a); }
  static D low(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
  static D high(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
  static F join(D lo, D hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
  }

  // (a0 .. a7), (b0 .. b7) into the even and the odd entries of a then b.
  static void split_pairs(F a, F b, F& even, F& odd) {
    // In-lane shuffles give (a0 a2 b0 b2 | a4 a6 b4 b6); the 64-bit permute puts the halves in order.
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
  }

  // 8 x 8 tile: eight source rows of eight floats become eight destination rows.
  static void transpose_tile(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
    __m256 r[8], t[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(src + k * a);
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
      t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    }
    // t0 = r0[0] r1[0] r0[1] r1[1] | r0[4] r1[4] r0[5] r1[5]; gather four rows per 128-bit lane.
    r[0] = _mm256_shuffle_ps(t[0], t[2], _MM_SHUFFLE(1, 0, 1, 0));
    r[1] = _mm256_shuffle_ps(t[0], t[2], _MM_SHUFFLE(3, 2, 3, 2));
    r[2] = _mm256_shuffle_ps(t[1], t[3], _MM_SHUFFLE(1, 0, 1, 0));
    r[3] = _mm256_shuffle_ps(t[1], t[3], _MM_SHUFFLE(3, 2, 3, 2));
    r[4] = _mm256_shuffle_ps(t[4], t[6], _MM_SHUFFLE(1, 0, 1, 0));
    r[5] = _mm256_shuffle_ps(t[4], t[6], _MM_SHUFFLE(3, 2, 3, 2));
    r[6] = _mm256_shuffle_ps(t[5], t[7], _MM_SHUFFLE(1, 0, 1, 0));
    r[7] = _mm256_shuffle_ps(t[5], t[7], _MM_SHUFFLE(3, 2, 3, 2));
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_ps(dst + k * b, _mm256_permute2f128_ps(r[k], r[k + 4], 0x20));
      _mm256_storeu_ps(dst + (k + 4) * b, _mm256_permute2f128_ps(r[k], r[k + 4], 0x31));
    }
  }
};

}  // namespace
}  // namespace pimlet
