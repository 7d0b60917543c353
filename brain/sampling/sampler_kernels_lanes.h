// Lane bodies of the SSE2 and AVX2 sampler kernels, written once over a lanes policy L that each
// build defines: W floats per register. Every lane runs the scalar build's float operations in the
// same order, so the builds agree bit for bit. Include only from a build's own source file, after
// its target options: the anonymous namespace gives each build its own copy compiled for its own
// instruction set.
#pragma once

#include <cstddef>
#include <cstring>

#include <emmintrin.h>

#include "brain/sampling/sampler_kernels.h"

namespace pimlet {
namespace {

constexpr float minus_infinity = -__builtin_inff();

inline float scaled(const float* logits, const float* bias, float s, std::size_t i) {
  return bias != nullptr ? (logits[i] + bias[i]) * s : logits[i] * s;
}

template <class L>
inline typename L::F load_scaled(const float* logits, const float* bias, typename L::F s, std::size_t i) {
  const typename L::F l = L::load(logits + i);
  return bias != nullptr ? L::mul(L::add(l, L::load(bias + i)), s) : L::mul(l, s);
}

// exp_approx of W lanes, the same operations in the same order as the scalar build.
template <class L>
inline typename L::F exp_lanes(typename L::F x) {
  using F = typename L::F;
  const F t = L::add(L::mul(x, L::set(1.442695f)), L::set(12583038.0f));
  const typename L::I biased = L::bits_minus(t, 0x4B400000);
  const F n = L::sub(t, L::set(12583038.0f));
  F r = L::sub(x, L::mul(n, L::set(0.693359375f)));
  r = L::sub(r, L::mul(n, L::set(-2.12194440e-4f)));
  F p = L::add(L::mul(r, L::set(0.0027777778f)), L::set(0.016666668f));
  p = L::add(L::mul(p, r), L::set(0.083333336f));
  p = L::add(L::mul(p, r), L::set(0.33333334f));
  p = L::add(L::mul(p, r), L::set(1.0f));
  p = L::add(L::mul(p, r), L::set(2.0f));
  p = L::add(L::mul(p, r), L::set(2.0f));
  return L::mul(p, L::power_of_two(biased));  // 2^(n-1), or 0 where n - 1 is below the range
}

// Largest lane of four registers' lane-wise maxima.
template <class L>
inline float largest_lane(typename L::F m0, typename L::F m1, typename L::F m2, typename L::F m3) {
  const typename L::F all = L::max(L::max(m0, m1), L::max(m2, m3));
  float lanes[L::width];
  L::store(lanes, all);
  float m = minus_infinity;
  for (const float v : lanes)
    if (v > m) m = v;
  return m;
}

// L::max(v, m) keeps m when v is NaN.
template <class L>
float max_scaled_lanes(const float* logits, const float* bias, float s, std::size_t n) {
  constexpr std::size_t w = L::width;
  const typename L::F vs = L::set(s);
  typename L::F m0 = L::set(minus_infinity), m1 = m0, m2 = m0, m3 = m0;
  std::size_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    m0 = L::max(load_scaled<L>(logits, bias, vs, i), m0);
    m1 = L::max(load_scaled<L>(logits, bias, vs, i + w), m1);
    m2 = L::max(load_scaled<L>(logits, bias, vs, i + 2 * w), m2);
    m3 = L::max(load_scaled<L>(logits, bias, vs, i + 3 * w), m3);
  }
  for (; i + w <= n; i += w) m0 = L::max(load_scaled<L>(logits, bias, vs, i), m0);
  if (i < n) {
    float tail[w];
    for (float& v : tail) v = minus_infinity;
    for (std::size_t j = 0; i + j < n; ++j) tail[j] = scaled(logits, bias, s, i + j);
    m1 = L::max(L::load(tail), m1);
  }
  return largest_lane<L>(m0, m1, m2, m3);
}

// First entry equal to m, in groups of 4W; index 0 when none is.
template <class L>
ArgMax first_equal(const float* logits, const float* bias, float s, std::size_t n, float m) {
  constexpr std::size_t w = L::width;
  const typename L::F vs = L::set(s);
  const typename L::F vm = L::set(m);
  std::size_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    const typename L::F eq = L::bit_or(L::bit_or(L::equal(load_scaled<L>(logits, bias, vs, i), vm),
                                                 L::equal(load_scaled<L>(logits, bias, vs, i + w), vm)),
                                       L::bit_or(L::equal(load_scaled<L>(logits, bias, vs, i + 2 * w), vm),
                                                 L::equal(load_scaled<L>(logits, bias, vs, i + 3 * w), vm)));
    if (L::any(eq)) break;
  }
  for (; i < n; ++i)
    if (scaled(logits, bias, s, i) == m) return {m, i};
  return {m, 0};
}

// One pass over chunks of 256: a chunk whose largest value beats every earlier one is remembered, so
// the first index of the maximum lies in the last chunk remembered (or in the tail) and only that chunk
// is read again. Per-lane index blends cost more than the second read of one chunk.
template <class L>
ArgMax argmax_scaled_lanes(const float* logits, const float* bias, float s, std::size_t n) {
  constexpr std::size_t w = L::width;
  constexpr std::size_t chunk = 256;
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const typename L::F vs = L::set(s);
  float best = minus_infinity;
  typename L::F vbest = L::set(minus_infinity);
  std::size_t best_chunk = none;
  std::size_t i = 0;
  for (; i + chunk <= n; i += chunk) {
    typename L::F m0 = L::set(minus_infinity), m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t j = i; j < i + chunk; j += 4 * w) {
      m0 = L::max(load_scaled<L>(logits, bias, vs, j), m0);
      m1 = L::max(load_scaled<L>(logits, bias, vs, j + w), m1);
      m2 = L::max(load_scaled<L>(logits, bias, vs, j + 2 * w), m2);
      m3 = L::max(load_scaled<L>(logits, bias, vs, j + 3 * w), m3);
    }
    const typename L::F all = L::max(L::max(m0, m1), L::max(m2, m3));
    if (!L::any(L::greater(all, vbest))) continue;
    float lanes[w];
    L::store(lanes, all);
    for (const float v : lanes)
      if (v > best) best = v;
    vbest = L::set(best);
    best_chunk = i;
  }
  std::size_t tail_index = none;
  for (; i < n; ++i) {  // tail entries come after every chunk's, so only a greater value wins
    const float v = scaled(logits, bias, s, i);
    if (v > best) {
      best = v;
      tail_index = i;
    }
  }
  if (tail_index != none) return {best, tail_index};
  if (best_chunk != none) {
    for (std::size_t j = best_chunk; j < best_chunk + chunk; ++j) {
      const float v = scaled(logits, bias, s, j);
      if (v == best) return {v, j};  // the entry's own value: of +0 and -0 the first one seen
    }
  }
  // Nothing above minus infinity (an empty, all minus infinity or all NaN row): look for the first
  // entry equal to the maximum instead.
  return first_equal<L>(logits, bias, s, n, max_scaled_lanes<L>(logits, bias, s, n));
}

// Adds the lanes (p0+p4, p1+p5, p2+p6, p3+p7) as reduce_partials does.
inline float fold_four(__m128 t) {
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));  // (p0+p4)+(p2+p6), (p1+p5)+(p3+p7)
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// Sums of Blocks adjacent blocks of 64, side by side so that their additions overlap. In 8 / W
// registers per group of eight, lane j of register q collects the entries at positions qW + j mod 8
// in index order.
template <class L, std::size_t Blocks>
inline void block_sums(const float* logits, const float* bias, typename L::F vs, typename L::F vm, std::size_t begin,
                       float* out) {
  constexpr std::size_t parts = 8 / L::width;
  const typename L::F floor = L::set(exp_floor);
  typename L::F acc[Blocks][parts];
  for (std::size_t b = 0; b < Blocks; ++b) {
    for (std::size_t q = 0; q < parts; ++q) acc[b][q] = L::zero();
  }
  for (std::size_t i = begin; i < begin + sampler_block; i += 8) {
    for (std::size_t b = 0; b < Blocks; ++b) {
      for (std::size_t q = 0; q < parts; ++q) {
        const typename L::F x = L::sub(load_scaled<L>(logits, bias, vs, i + b * sampler_block + q * L::width), vm);
        acc[b][q] = L::add(acc[b][q], exp_lanes<L>(L::max(x, floor)));
      }
    }
  }
  for (std::size_t b = 0; b < Blocks; ++b) out[b] = fold_four(L::pair_halves(acc[b]));
}

template <class L>
float block_exp_sums_lanes(const float* logits, const float* bias, float s, float m, std::size_t n, float* sums) {
  const typename L::F vs = L::set(s);
  const typename L::F vm = L::set(m);
  float prefix = 0.0f;
  std::size_t k = 0, begin = 0;
  // L::blocks_a_step blocks side by side: two where the registers hold both blocks' exponentials,
  // one where they would spill.
  constexpr std::size_t step = L::blocks_a_step;
  for (; begin + step * sampler_block <= n; begin += step * sampler_block, k += step) {
    float part[step];
    block_sums<L, step>(logits, bias, vs, vm, begin, part);
    for (std::size_t b = 0; b < step; ++b) {
      prefix = prefix + part[b];
      sums[k + b] = prefix;
    }
  }
  for (; begin + sampler_block <= n; begin += sampler_block, ++k) {
    float one[1];
    block_sums<L, 1>(logits, bias, vs, vm, begin, one);
    prefix = prefix + one[0];
    sums[k] = prefix;
  }
  if (begin < n) {  // a short last block, entry by entry into the same partial sums
    float p[8] = {};
    for (std::size_t i = begin; i < n; ++i)
      p[(i - begin) & 7] += exp_approx(clamp_low(scaled(logits, bias, s, i) - m, exp_floor));
    prefix = prefix + reduce_partials(p);
    sums[k] = prefix;
  }
  return prefix;
}

template <class L>
void exp_block_lanes(const float* x, float* y, std::size_t count) {
  constexpr std::size_t w = L::width;
  const typename L::F floor = L::set(exp_floor), ceiling = L::set(exp_ceiling);
  std::size_t i = 0;
  for (; i + w <= count; i += w) L::store(y + i, exp_lanes<L>(L::min(L::max(L::load(x + i), floor), ceiling)));
  if (i < count) {  // the tail goes through a zeroed buffer so nothing past the end is read
    float buffer[w] = {};
    std::memcpy(buffer, x + i, (count - i) * sizeof(float));
    L::store(buffer, exp_lanes<L>(L::min(L::max(L::load(buffer), floor), ceiling)));
    std::memcpy(y + i, buffer, (count - i) * sizeof(float));
  }
}

template <class L>
constexpr SamplerKernels sampler_kernels_of() {
  return {max_scaled_lanes<L>, argmax_scaled_lanes<L>, block_exp_sums_lanes<L>, exp_block_lanes<L>};
}

}  // namespace
}  // namespace pimlet
