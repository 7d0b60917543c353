// SSE2 build of the sampler kernels. SSE2 is part of the x86-64 baseline, so no target option.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "brain/sampling/sampler_kernels.h"

namespace pimlet {
namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

inline float scaled(const float* logits, const float* bias, float s, std::size_t i) {
  return bias != nullptr ? (logits[i] + bias[i]) * s : logits[i] * s;
}

inline __m128 load_scaled(const float* logits, const float* bias, __m128 s, std::size_t i) {
  const __m128 l = _mm_loadu_ps(logits + i);
  return bias != nullptr ? _mm_mul_ps(_mm_add_ps(l, _mm_loadu_ps(bias + i)), s) : _mm_mul_ps(l, s);
}

// exp_approx of four lanes, the same operations in the same order as the scalar build.
inline __m128 exp4(__m128 x) {
  const __m128 t = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.442695f)), _mm_set1_ps(12583038.0f));
  const __m128i biased = _mm_sub_epi32(_mm_castps_si128(t), _mm_set1_epi32(0x4B400000));
  const __m128 n = _mm_sub_ps(t, _mm_set1_ps(12583038.0f));
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
  r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
  __m128 p = _mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.0027777778f)), _mm_set1_ps(0.016666668f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.083333336f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.33333334f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(2.0f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(2.0f));
  const __m128i positive = _mm_cmpgt_epi32(biased, _mm_setzero_si128());
  const __m128 scale = _mm_castsi128_ps(_mm_and_si128(_mm_slli_epi32(biased, 23), positive));
  return _mm_mul_ps(p, scale);
}

float max_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  const __m128 vs = _mm_set1_ps(s);
  __m128 m0 = _mm_set1_ps(minus_infinity), m1 = m0, m2 = m0, m3 = m0;
  std::size_t i = 0;
  // _mm_max_ps(v, m) keeps m when v is NaN.
  for (; i + 16 <= n; i += 16) {
    m0 = _mm_max_ps(load_scaled(logits, bias, vs, i), m0);
    m1 = _mm_max_ps(load_scaled(logits, bias, vs, i + 4), m1);
    m2 = _mm_max_ps(load_scaled(logits, bias, vs, i + 8), m2);
    m3 = _mm_max_ps(load_scaled(logits, bias, vs, i + 12), m3);
  }
  for (; i + 4 <= n; i += 4) m0 = _mm_max_ps(load_scaled(logits, bias, vs, i), m0);
  if (i < n) {
    float tail[4] = {minus_infinity, minus_infinity, minus_infinity, minus_infinity};
    for (std::size_t j = 0; i + j < n; ++j) tail[j] = scaled(logits, bias, s, i + j);
    m1 = _mm_max_ps(_mm_loadu_ps(tail), m1);
  }
  const __m128 all = _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3));
  float lanes[4];
  _mm_storeu_ps(lanes, all);
  float m = minus_infinity;
  for (const float v : lanes)
    if (v > m) m = v;
  return m;
}

ArgMax argmax_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  const float m = max_scaled(logits, bias, s, n);
  const __m128 vs = _mm_set1_ps(s);
  const __m128 vm = _mm_set1_ps(m);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128 eq = _mm_or_ps(_mm_or_ps(_mm_cmpeq_ps(load_scaled(logits, bias, vs, i), vm),
                                          _mm_cmpeq_ps(load_scaled(logits, bias, vs, i + 4), vm)),
                                _mm_or_ps(_mm_cmpeq_ps(load_scaled(logits, bias, vs, i + 8), vm),
                                          _mm_cmpeq_ps(load_scaled(logits, bias, vs, i + 12), vm)));
    if (_mm_movemask_ps(eq) != 0) break;
  }
  for (; i < n; ++i) {
    const float v = scaled(logits, bias, s, i);
    if (v == m) return {v, i};  // the entry's own value: the lanes may have kept +0 where -0 came first
  }
  return {m, 0};
}

// Sum of one whole block: lanes of lo hold positions 0..3 of each group of eight, hi 4..7.
inline float block_sum(const float* logits, const float* bias, __m128 vs, __m128 vm, std::size_t begin) {
  const __m128 floor = _mm_set1_ps(exp_floor);
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  for (std::size_t i = begin; i < begin + sampler_block; i += 8) {
    lo = _mm_add_ps(lo, exp4(_mm_max_ps(_mm_sub_ps(load_scaled(logits, bias, vs, i), vm), floor)));
    hi = _mm_add_ps(hi, exp4(_mm_max_ps(_mm_sub_ps(load_scaled(logits, bias, vs, i + 4), vm), floor)));
  }
  const __m128 t = _mm_add_ps(lo, hi);                  // p0+p4, p1+p5, p2+p6, p3+p7
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));  // (p0+p4)+(p2+p6), (p1+p5)+(p3+p7)
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

float block_exp_sums(const float* logits, const float* bias, float s, float m, std::size_t n, float* sums) {
  const __m128 vs = _mm_set1_ps(s);
  const __m128 vm = _mm_set1_ps(m);
  float prefix = 0.0f;
  std::size_t k = 0, begin = 0;
  for (; begin + sampler_block <= n; begin += sampler_block, ++k) {
    prefix = prefix + block_sum(logits, bias, vs, vm, begin);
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

void exp_block(const float* x, float* y, std::size_t count) {
  const __m128 floor = _mm_set1_ps(exp_floor), ceiling = _mm_set1_ps(exp_ceiling);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(y + i, exp4(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(x + i), floor), ceiling)));
  if (i < count) {  // the tail goes through a zeroed buffer so nothing past the end is read
    float buffer[4] = {};
    std::memcpy(buffer, x + i, (count - i) * sizeof(float));
    _mm_storeu_ps(buffer, exp4(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(buffer), floor), ceiling)));
    std::memcpy(y + i, buffer, (count - i) * sizeof(float));
  }
}

}  // namespace

const SamplerKernels sse2_sampler_kernels = {max_scaled, argmax_scaled, block_exp_sums, exp_block};

}  // namespace pimlet
