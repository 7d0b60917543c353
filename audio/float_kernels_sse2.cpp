// SSE2 builds of the generic float kernels: 4 floats (or 2 doubles) per register, blocks of 16
// elements with a 4-wide and a single-element remainder. SSE2 is the x86-64 baseline, so this file
// needs no target options.
#include <emmintrin.h>

#include <cmath>
#include <limits>

#include "audio/float_kernels.h"

namespace pimlet {
namespace {

// Runs vec(i) on every block of 4 elements (16 at a time while possible), then one(i) on the rest.
template <class Vec, class One>
inline void for_each4(std::uint64_t n, Vec vec, One one) {
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    vec(i);
    vec(i + 4);
    vec(i + 8);
    vec(i + 12);
  }
  for (; i + 4 <= n; i += 4) vec(i);
  for (; i < n; ++i) one(i);
}

inline __m128d low_pd(__m128 v) { return _mm_cvtps_pd(v); }
inline __m128d high_pd(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
inline __m128 join_ps(__m128d lo, __m128d hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

void deinterleave(const float* src, float* even_out, float* odd_out, std::uint64_t n) {
  for_each4(
      n,
      [&](std::uint64_t i) {
        const __m128 a = _mm_loadu_ps(src + 2 * i), b = _mm_loadu_ps(src + 2 * i + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(even_out + i, even);
        _mm_storeu_ps(odd_out + i, odd);
      },
      [&](std::uint64_t i) {
        const float even = src[2 * i], odd = src[2 * i + 1];
        even_out[i] = even;
        odd_out[i] = odd;
      });
}

inline __m128d magnitude_pd(__m128d r, __m128d m) {
  return _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(m, m)));
}

void complex_magnitude(const float* re, const float* im, float* out, std::uint64_t n) {
  for_each4(
      n,
      [&](std::uint64_t i) {
        const __m128 r = _mm_loadu_ps(re + i), m = _mm_loadu_ps(im + i);
        _mm_storeu_ps(out + i, join_ps(magnitude_pd(low_pd(r), low_pd(m)), magnitude_pd(high_pd(r), high_pd(m))));
      },
      [&](std::uint64_t i) {
        const double r = re[i], m = im[i];
        out[i] = static_cast<float>(std::sqrt(r * r + m * m));
      });
}

void mul(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each4(
      n, [&](std::uint64_t i) { _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))); },
      [&](std::uint64_t i) { out[i] = a[i] * b[i]; });
}

void add(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each4(
      n, [&](std::uint64_t i) { _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))); },
      [&](std::uint64_t i) { out[i] = a[i] + b[i]; });
}

void scale(const float* src, float s, float* dst, std::uint64_t n) {
  const __m128 sv = _mm_set1_ps(s);
  for_each4(
      n, [&](std::uint64_t i) { _mm_storeu_ps(dst + i, _mm_mul_ps(sv, _mm_loadu_ps(src + i))); },
      [&](std::uint64_t i) { dst[i] = s * src[i]; });
}

void add_scalar(const float* src, float s, float* dst, std::uint64_t n) {
  const __m128 sv = _mm_set1_ps(s);
  for_each4(
      n, [&](std::uint64_t i) { _mm_storeu_ps(dst + i, _mm_add_ps(sv, _mm_loadu_ps(src + i))); },
      [&](std::uint64_t i) { dst[i] = s + src[i]; });
}

void mul_add(const float* a, const float* b, const float* c, float* out, std::uint64_t n) {
  for_each4(
      n,
      [&](std::uint64_t i) {
        const __m128 av = _mm_loadu_ps(a + i), bv = _mm_loadu_ps(b + i), cv = _mm_loadu_ps(c + i);
        const __m128d lo = _mm_add_pd(_mm_mul_pd(low_pd(av), low_pd(bv)), low_pd(cv));
        const __m128d hi = _mm_add_pd(_mm_mul_pd(high_pd(av), high_pd(bv)), high_pd(cv));
        _mm_storeu_ps(out + i, join_ps(lo, hi));
      },
      [&](std::uint64_t i) {
        out[i] = static_cast<float>(static_cast<double>(a[i]) * b[i] + static_cast<double>(c[i]));
      });
}

void affine(const float* src, float scale, float offset, float* dst, std::uint64_t n) {
  const double s = scale, o = offset;
  const __m128d sv = _mm_set1_pd(s), ov = _mm_set1_pd(o);
  for_each4(
      n,
      [&](std::uint64_t i) {
        const __m128 x = _mm_loadu_ps(src + i);
        const __m128d lo = _mm_add_pd(_mm_mul_pd(low_pd(x), sv), ov);
        const __m128d hi = _mm_add_pd(_mm_mul_pd(high_pd(x), sv), ov);
        _mm_storeu_ps(dst + i, join_ps(lo, hi));
      },
      [&](std::uint64_t i) { dst[i] = static_cast<float>(src[i] * s + o); });
}

void threshold(const float* src, float t, float* dst, std::uint64_t n) {
  const __m128 tv = _mm_set1_ps(t);
  for_each4(
      n,
      [&](std::uint64_t i) {
        const __m128 x = _mm_loadu_ps(src + i);
        _mm_storeu_ps(dst + i, _mm_and_ps(_mm_cmpge_ps(x, tv), x));  // unordered compares are false
      },
      [&](std::uint64_t i) {
        const float x = src[i];
        dst[i] = x >= t ? x : 0.0f;
      });
}

void clamp(const float* src, float lo, float hi, float* dst, std::uint64_t n) {
  const __m128 lov = _mm_set1_ps(lo), hiv = _mm_set1_ps(hi);
  for_each4(
      n,
      [&](std::uint64_t i) {
        // maxps(a, b) is a > b ? a : b and minps(a, b) is a < b ? a : b, exactly the scalar selects.
        const __m128 v = _mm_max_ps(lov, _mm_loadu_ps(src + i));
        _mm_storeu_ps(dst + i, _mm_min_ps(hiv, v));
      },
      [&](std::uint64_t i) {
        const float x = src[i];
        const float v = lo > x ? lo : x;
        dst[i] = hi < v ? hi : v;
      });
}

// A maximum that compares equal to zero takes the sign of the first zero in array order, which is
// what the in-order scalar walk keeps; the lane order of the vector walk would lose it.
float first_zero(const float* x, std::uint64_t n, float fallback) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (x[i] == 0.0f) return x[i];
  }
  return fallback;
}

float max_of(const float* x, std::uint64_t n) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
  // maxps(x, m) is x > m ? x : m: a NaN element never replaces the running maximum.
  __m128 m0 = _mm_set1_ps(neg_inf), m1 = m0, m2 = m0, m3 = m0;
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(_mm_loadu_ps(x + i), m0);
    m1 = _mm_max_ps(_mm_loadu_ps(x + i + 4), m1);
    m2 = _mm_max_ps(_mm_loadu_ps(x + i + 8), m2);
    m3 = _mm_max_ps(_mm_loadu_ps(x + i + 12), m3);
  }
  for (; i + 4 <= n; i += 4) m0 = _mm_max_ps(_mm_loadu_ps(x + i), m0);
  m0 = _mm_max_ps(m0, m1);
  m2 = _mm_max_ps(m2, m3);
  m0 = _mm_max_ps(m0, m2);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m0);
  float m = neg_inf;
  for (float v : lanes) {
    if (v > m) m = v;
  }
  for (; i < n; ++i) {
    if (x[i] > m) m = x[i];
  }
  return m == 0.0f ? first_zero(x, n, m) : m;
}

inline void transpose4(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + a), r2 = _mm_loadu_ps(src + 2 * a),
         r3 = _mm_loadu_ps(src + 3 * a);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + b, r1);
  _mm_storeu_ps(dst + 2 * b, r2);
  _mm_storeu_ps(dst + 3 * b, r3);
}

void transpose(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  // Tiles of 4 source rows by 4 source columns, then the ragged right and bottom edges.
  const std::uint64_t a4 = a & ~std::uint64_t{3}, b4 = b & ~std::uint64_t{3};
  for (std::uint64_t j = 0; j < b4; j += 4) {
    for (std::uint64_t i = 0; i < a4; i += 4) transpose4(src + j * a + i, dst + i * b + j, a, b);
  }
  for (std::uint64_t i = 0; i < a; ++i) {
    const std::uint64_t j0 = i < a4 ? b4 : 0;
    for (std::uint64_t j = j0; j < b; ++j) dst[i * b + j] = src[j * a + i];
  }
}

void reciprocal(const float* src, float* dst, std::uint64_t n) {
  const __m128 one = _mm_set1_ps(1.0f);
  for_each4(
      n, [&](std::uint64_t i) { _mm_storeu_ps(dst + i, _mm_div_ps(one, _mm_loadu_ps(src + i))); },
      [&](std::uint64_t i) { dst[i] = 1.0f / src[i]; });
}

}  // namespace

const FloatKernels float_kernels_sse2 = {
    deinterleave, complex_magnitude, mul,   add,    scale,     add_scalar, mul_add,
    affine,       threshold,         clamp, max_of, transpose, reciprocal,
};

}  // namespace pimlet
