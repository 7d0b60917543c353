// AVX2 builds of the generic float kernels: 8 floats (4 doubles) per register, blocks of 32, and the
// last partial vector through masked loads and stores. Everything below the pragma is compiled for
// AVX2 (no FMA) and is reached only through float_kernels_avx2, which callers pick by the SIMD level.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/float_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet {
namespace {

// Lane masks for the first r lanes: 8 - r entries into this row.
alignas(32) constexpr std::int32_t mask_row[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m256i tail_mask(std::uint64_t r) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask_row + 8 - r));
}

// Runs vec(i, mask) on every block of 8 elements (32 at a time while possible) with a null mask,
// then once on the partial last vector with the mask of its lanes.
template <class Vec>
inline void for_each8(std::uint64_t n, Vec vec) {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    vec(i, nullptr);
    vec(i + 8, nullptr);
    vec(i + 16, nullptr);
    vec(i + 24, nullptr);
  }
  for (; i + 8 <= n; i += 8) vec(i, nullptr);
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    vec(i, &mask);
  }
}

inline __m256 load(const float* p, const __m256i* mask) {
  return mask ? _mm256_maskload_ps(p, *mask) : _mm256_loadu_ps(p);
}

inline void store(float* p, __m256 v, const __m256i* mask) {
  if (mask) {
    _mm256_maskstore_ps(p, *mask, v);
  } else {
    _mm256_storeu_ps(p, v);
  }
}

inline __m256d low_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline __m256d high_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
inline __m256 join_ps(__m256d lo, __m256d hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

void deinterleave(const float* src, float* even_out, float* odd_out, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(src + 2 * i), b = _mm256_loadu_ps(src + 2 * i + 8);
    // In-lane shuffles give (a0 a2 b0 b2 | a4 a6 b4 b6); the 64-bit permute puts the halves in order.
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even_out + i,
                     _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(odd_out + i,
                     _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), _MM_SHUFFLE(3, 1, 2, 0))));
  }
  for (; i < n; ++i) {
    const float even = src[2 * i], odd = src[2 * i + 1];
    even_out[i] = even;
    odd_out[i] = odd;
  }
}

inline __m256d magnitude_pd(__m256d r, __m256d m) {
  return _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(m, m)));
}

void complex_magnitude(const float* re, const float* im, float* out, std::uint64_t n) {
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    const __m256 r = load(re + i, mask), m = load(im + i, mask);
    store(out + i, join_ps(magnitude_pd(low_pd(r), low_pd(m)), magnitude_pd(high_pd(r), high_pd(m))), mask);
  });
}

void mul(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    store(out + i, _mm256_mul_ps(load(a + i, mask), load(b + i, mask)), mask);
  });
}

void add(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    store(out + i, _mm256_add_ps(load(a + i, mask), load(b + i, mask)), mask);
  });
}

void scale(const float* src, float s, float* dst, std::uint64_t n) {
  const __m256 sv = _mm256_set1_ps(s);
  for_each8(
      n, [&](std::uint64_t i, const __m256i* mask) { store(dst + i, _mm256_mul_ps(sv, load(src + i, mask)), mask); });
}

void add_scalar(const float* src, float s, float* dst, std::uint64_t n) {
  const __m256 sv = _mm256_set1_ps(s);
  for_each8(
      n, [&](std::uint64_t i, const __m256i* mask) { store(dst + i, _mm256_add_ps(sv, load(src + i, mask)), mask); });
}

void mul_add(const float* a, const float* b, const float* c, float* out, std::uint64_t n) {
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    const __m256 av = load(a + i, mask), bv = load(b + i, mask), cv = load(c + i, mask);
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(low_pd(av), low_pd(bv)), low_pd(cv));
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(high_pd(av), high_pd(bv)), high_pd(cv));
    store(out + i, join_ps(lo, hi), mask);
  });
}

void affine(const float* src, float scale, float offset, float* dst, std::uint64_t n) {
  const __m256d sv = _mm256_set1_pd(scale), ov = _mm256_set1_pd(offset);
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    const __m256 x = load(src + i, mask);
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(low_pd(x), sv), ov);
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(high_pd(x), sv), ov);
    store(dst + i, join_ps(lo, hi), mask);
  });
}

void threshold(const float* src, float t, float* dst, std::uint64_t n) {
  const __m256 tv = _mm256_set1_ps(t);
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    const __m256 x = load(src + i, mask);
    store(dst + i, _mm256_and_ps(_mm256_cmp_ps(x, tv, _CMP_GE_OQ), x), mask);  // NaN compares false
  });
}

void clamp(const float* src, float lo, float hi, float* dst, std::uint64_t n) {
  const __m256 lov = _mm256_set1_ps(lo), hiv = _mm256_set1_ps(hi);
  for_each8(n, [&](std::uint64_t i, const __m256i* mask) {
    // vmaxps(a, b) is a > b ? a : b and vminps(a, b) is a < b ? a : b, exactly the scalar selects.
    const __m256 v = _mm256_max_ps(lov, load(src + i, mask));
    store(dst + i, _mm256_min_ps(hiv, v), mask);
  });
}

// See the SSE2 build: a zero maximum takes the sign of the first zero in array order.
float first_zero(const float* x, std::uint64_t n, float fallback) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (x[i] == 0.0f) return x[i];
  }
  return fallback;
}

float max_of(const float* x, std::uint64_t n) {
  const float neg_inf_f = -std::numeric_limits<float>::infinity();
  const __m256 neg_inf = _mm256_set1_ps(neg_inf_f);
  // vmaxps(x, m) is x > m ? x : m: a NaN element never replaces the running maximum.
  __m256 m0 = neg_inf, m1 = neg_inf, m2 = neg_inf, m3 = neg_inf;
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(_mm256_loadu_ps(x + i), m0);
    m1 = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), m1);
    m2 = _mm256_max_ps(_mm256_loadu_ps(x + i + 16), m2);
    m3 = _mm256_max_ps(_mm256_loadu_ps(x + i + 24), m3);
  }
  for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(_mm256_loadu_ps(x + i), m0);
  if (i < n) {
    // The lanes past the end read as -inf, which never wins.
    const __m256i mask = tail_mask(n - i);
    const __m256 v = _mm256_blendv_ps(neg_inf, _mm256_maskload_ps(x + i, mask), _mm256_castsi256_ps(mask));
    m1 = _mm256_max_ps(v, m1);
  }
  m0 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m0);
  float m = neg_inf_f;
  for (float v : lanes) {
    if (v > m) m = v;
  }
  return m == 0.0f ? first_zero(x, n, m) : m;
}

// 8 x 8 tile: eight source rows of eight floats become eight destination rows.
inline void transpose8(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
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

void transpose(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a8 = a & ~std::uint64_t{7}, b8 = b & ~std::uint64_t{7};
  for (std::uint64_t j = 0; j < b8; j += 8) {
    for (std::uint64_t i = 0; i < a8; i += 8) transpose8(src + j * a + i, dst + i * b + j, a, b);
  }
  for (std::uint64_t i = 0; i < a; ++i) {
    const std::uint64_t j0 = i < a8 ? b8 : 0;
    for (std::uint64_t j = j0; j < b; ++j) dst[i * b + j] = src[j * a + i];
  }
}

void reciprocal(const float* src, float* dst, std::uint64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for_each8(
      n, [&](std::uint64_t i, const __m256i* mask) { store(dst + i, _mm256_div_ps(one, load(src + i, mask)), mask); });
}

}  // namespace

const FloatKernels float_kernels_avx2 = {
    deinterleave, complex_magnitude, mul,   add,    scale,     add_scalar, mul_add,
    affine,       threshold,         clamp, max_of, transpose, reciprocal,
};

}  // namespace pimlet

#pragma GCC pop_options
