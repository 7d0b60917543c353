// Lane bodies of the SSE2 and AVX2 generic float kernels, written once over a lanes policy L that
// each build defines: W floats (F) or W/2 doubles (D, in two halves) per register, and L::Tail, how
// a build reads and writes the partial last vector. Include only from a build's own source file,
// after its target options: the anonymous namespace gives each build its own copy compiled for its
// own instruction set.
#pragma once

#include <cmath>
#include <cstdint>

#include "audio/float_kernels.h"

namespace pimlet {
namespace {

// Runs vec(i, tail) on every whole vector (four at a time while possible) with L::whole, then once
// on the partial last vector with the tail of its lanes.
template <class L, class Vec>
inline void for_each_vector(std::uint64_t n, Vec vec) {
  constexpr std::uint64_t w = L::width;
  std::uint64_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    vec(i, L::whole);
    vec(i + w, L::whole);
    vec(i + 2 * w, L::whole);
    vec(i + 3 * w, L::whole);
  }
  for (; i + w <= n; i += w) vec(i, L::whole);
  if (i < n) vec(i, L::tail(n - i));
}

template <class L>
void deinterleave_lanes(const float* src, float* even_out, float* odd_out, std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  std::uint64_t i = 0;
  for (; i + w <= n; i += w) {
    typename L::F even, odd;
    L::split_pairs(L::load(src + 2 * i, L::whole), L::load(src + 2 * i + w, L::whole), even, odd);
    L::store(even_out + i, even, L::whole);
    L::store(odd_out + i, odd, L::whole);
  }
  for (; i < n; ++i) {
    const float even = src[2 * i], odd = src[2 * i + 1];
    even_out[i] = even;
    odd_out[i] = odd;
  }
}

template <class L>
inline typename L::D magnitude_d(typename L::D r, typename L::D m) {
  return L::sqrt_d(L::add_d(L::mul_d(r, r), L::mul_d(m, m)));
}

template <class L>
void complex_magnitude_lanes(const float* re, const float* im, float* out, std::uint64_t n) {
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    const typename L::F r = L::load(re + i, t), m = L::load(im + i, t);
    L::store(out + i, L::join(magnitude_d<L>(L::low(r), L::low(m)), magnitude_d<L>(L::high(r), L::high(m))), t);
  });
}

template <class L>
void mul_lanes(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    L::store(out + i, L::mul(L::load(a + i, t), L::load(b + i, t)), t);
  });
}

template <class L>
void add_lanes(const float* a, const float* b, float* out, std::uint64_t n) {
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    L::store(out + i, L::add(L::load(a + i, t), L::load(b + i, t)), t);
  });
}

template <class L>
void scale_lanes(const float* src, float s, float* dst, std::uint64_t n) {
  const typename L::F sv = L::set(s);
  for_each_vector<L>(
      n, [&](std::uint64_t i, typename L::Tail t) { L::store(dst + i, L::mul(sv, L::load(src + i, t)), t); });
}

template <class L>
void add_scalar_lanes(const float* src, float s, float* dst, std::uint64_t n) {
  const typename L::F sv = L::set(s);
  for_each_vector<L>(
      n, [&](std::uint64_t i, typename L::Tail t) { L::store(dst + i, L::add(sv, L::load(src + i, t)), t); });
}

template <class L>
void mul_add_lanes(const float* a, const float* b, const float* c, float* out, std::uint64_t n) {
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    const typename L::F av = L::load(a + i, t), bv = L::load(b + i, t), cv = L::load(c + i, t);
    const typename L::D lo = L::add_d(L::mul_d(L::low(av), L::low(bv)), L::low(cv));
    const typename L::D hi = L::add_d(L::mul_d(L::high(av), L::high(bv)), L::high(cv));
    L::store(out + i, L::join(lo, hi), t);
  });
}

template <class L>
void affine_lanes(const float* src, float scale, float offset, float* dst, std::uint64_t n) {
  const typename L::D sv = L::set_d(scale), ov = L::set_d(offset);
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    const typename L::F x = L::load(src + i, t);
    const typename L::D lo = L::add_d(L::mul_d(L::low(x), sv), ov);
    const typename L::D hi = L::add_d(L::mul_d(L::high(x), sv), ov);
    L::store(dst + i, L::join(lo, hi), t);
  });
}

template <class L>
void threshold_lanes(const float* src, float th, float* dst, std::uint64_t n) {
  const typename L::F tv = L::set(th);
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    const typename L::F x = L::load(src + i, t);
    L::store(dst + i, L::bit_and(L::greater_equal(x, tv), x), t);  // NaN compares false
  });
}

template <class L>
void clamp_lanes(const float* src, float lo, float hi, float* dst, std::uint64_t n) {
  const typename L::F lov = L::set(lo), hiv = L::set(hi);
  for_each_vector<L>(n, [&](std::uint64_t i, typename L::Tail t) {
    // max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b, exactly the scalar selects.
    const typename L::F v = L::max(lov, L::load(src + i, t));
    L::store(dst + i, L::min(hiv, v), t);
  });
}

// A maximum that compares equal to zero takes the sign of the first zero in array order, which is
// what the in-order scalar walk keeps; the lane order of the vector walk would lose it.
inline float first_zero(const float* x, std::uint64_t n, float fallback) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (x[i] == 0.0f) return x[i];
  }
  return fallback;
}

template <class L>
float max_of_lanes(const float* x, std::uint64_t n) {
  constexpr std::uint64_t w = L::width;
  const float neg_inf = -__builtin_inff();
  // max(x, m) is x > m ? x : m: a NaN element never replaces the running maximum.
  typename L::F m0 = L::set(neg_inf), m1 = m0, m2 = m0, m3 = m0;
  std::uint64_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    m0 = L::max(L::load(x + i, L::whole), m0);
    m1 = L::max(L::load(x + i + w, L::whole), m1);
    m2 = L::max(L::load(x + i + 2 * w, L::whole), m2);
    m3 = L::max(L::load(x + i + 3 * w, L::whole), m3);
  }
  for (; i + w <= n; i += w) m0 = L::max(L::load(x + i, L::whole), m0);
  if (i < n) m1 = L::max(L::load_or(x + i, L::tail(n - i), neg_inf), m1);  // lanes past the end never win
  m0 = L::max(L::max(m0, m1), L::max(m2, m3));
  alignas(32) float lanes[w];
  L::store(lanes, m0, L::whole);
  float m = neg_inf;
  for (float v : lanes) {
    if (v > m) m = v;
  }
  return m == 0.0f ? first_zero(x, n, m) : m;
}

template <class L>
void transpose_lanes(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  // Tiles of W source rows by W source columns, then the ragged right and bottom edges.
  constexpr std::uint64_t w = L::width;
  const std::uint64_t aw = a & ~(w - 1), bw = b & ~(w - 1);
  for (std::uint64_t j = 0; j < bw; j += w) {
    for (std::uint64_t i = 0; i < aw; i += w) L::transpose_tile(src + j * a + i, dst + i * b + j, a, b);
  }
  for (std::uint64_t i = 0; i < a; ++i) {
    const std::uint64_t j0 = i < aw ? bw : 0;
    for (std::uint64_t j = j0; j < b; ++j) dst[i * b + j] = src[j * a + i];
  }
}

template <class L>
void reciprocal_lanes(const float* src, float* dst, std::uint64_t n) {
  const typename L::F one = L::set(1.0f);
  for_each_vector<L>(
      n, [&](std::uint64_t i, typename L::Tail t) { L::store(dst + i, L::div(one, L::load(src + i, t)), t); });
}

template <class L>
constexpr FloatKernels float_kernels_of() {
  return {
      deinterleave_lanes<L>, complex_magnitude_lanes<L>, mul_lanes<L>,        add_lanes<L>,       scale_lanes<L>,
      add_scalar_lanes<L>,   mul_add_lanes<L>,           affine_lanes<L>,     threshold_lanes<L>, clamp_lanes<L>,
      max_of_lanes<L>,       transpose_lanes<L>,         reciprocal_lanes<L>,
  };
}

}  // namespace
}  // namespace pimlet
