// AVX2 build of the sampler kernels. Only functions marked with the avx2 target use AVX code, so
// the rest of the program (and every inline function this file instantiates) stays baseline x86-64.
// No fused multiply-add: the results must equal the scalar build bit for bit.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "brain/sampling/sampler_kernels.h"

#define PIMLET_AVX2 __attribute__((target("avx2")))

namespace pimlet {
namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

inline float scaled(const float* logits, const float* bias, float s, std::size_t i) {
  return bias != nullptr ? (logits[i] + bias[i]) * s : logits[i] * s;
}

PIMLET_AVX2 inline __m256 load_scaled(const float* logits, const float* bias, __m256 s, std::size_t i) {
  const __m256 l = _mm256_loadu_ps(logits + i);
  return bias != nullptr ? _mm256_mul_ps(_mm256_add_ps(l, _mm256_loadu_ps(bias + i)), s) : _mm256_mul_ps(l, s);
}

// exp_approx of eight lanes, the same operations in the same order as the scalar build.
PIMLET_AVX2 inline __m256 exp8(__m256 x) {
  const __m256 t = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.442695f)), _mm256_set1_ps(12583038.0f));
  const __m256i biased = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_set1_epi32(0x4B400000));
  const __m256 n = _mm256_sub_ps(t, _mm256_set1_ps(12583038.0f));
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4f)));
  __m256 p = _mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(0.0027777778f)), _mm256_set1_ps(0.016666668f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.083333336f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.33333334f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.0f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(2.0f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(2.0f));
  const __m256i positive = _mm256_cmpgt_epi32(biased, _mm256_setzero_si256());
  const __m256 scale = _mm256_castsi256_ps(_mm256_and_si256(_mm256_slli_epi32(biased, 23), positive));
  return _mm256_mul_ps(p, scale);
}

PIMLET_AVX2 float max_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  const __m256 vs = _mm256_set1_ps(s);
  __m256 m0 = _mm256_set1_ps(minus_infinity), m1 = m0, m2 = m0, m3 = m0;
  std::size_t i = 0;
  // _mm256_max_ps(v, m) keeps m when v is NaN.
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(load_scaled(logits, bias, vs, i), m0);
    m1 = _mm256_max_ps(load_scaled(logits, bias, vs, i + 8), m1);
    m2 = _mm256_max_ps(load_scaled(logits, bias, vs, i + 16), m2);
    m3 = _mm256_max_ps(load_scaled(logits, bias, vs, i + 24), m3);
  }
  for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(load_scaled(logits, bias, vs, i), m0);
  if (i < n) {
    float tail[8];
    for (float& v : tail) v = minus_infinity;
    for (std::size_t j = 0; i + j < n; ++j) tail[j] = scaled(logits, bias, s, i + j);
    m1 = _mm256_max_ps(_mm256_loadu_ps(tail), m1);
  }
  const __m256 all = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  float lanes[8];
  _mm256_storeu_ps(lanes, all);
  float m = minus_infinity;
  for (const float v : lanes)
    if (v > m) m = v;
  return m;
}

// First entry equal to m, in groups of 32; index 0 when none is.
PIMLET_AVX2 ArgMax first_equal(const float* logits, const float* bias, float s, std::size_t n, float m) {
  const __m256 vs = _mm256_set1_ps(s);
  const __m256 vm = _mm256_set1_ps(m);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 eq = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(load_scaled(logits, bias, vs, i), vm, _CMP_EQ_OQ),
                                                _mm256_cmp_ps(load_scaled(logits, bias, vs, i + 8), vm, _CMP_EQ_OQ)),
                                   _mm256_or_ps(_mm256_cmp_ps(load_scaled(logits, bias, vs, i + 16), vm, _CMP_EQ_OQ),
                                                _mm256_cmp_ps(load_scaled(logits, bias, vs, i + 24), vm, _CMP_EQ_OQ)));
    if (_mm256_movemask_ps(eq) != 0) break;
  }
  for (; i < n; ++i)
    if (scaled(logits, bias, s, i) == m) return {m, i};
  return {m, 0};
}

// One pass over chunks of 256: a chunk whose largest value beats every earlier one is remembered, so
// the first index of the maximum lies in the last chunk remembered (or in the tail) and only that chunk
// is read again. Per-lane index blends cost more than the second read of one chunk.
PIMLET_AVX2 ArgMax argmax_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  constexpr std::size_t chunk = 256;
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const __m256 vs = _mm256_set1_ps(s);
  float best = minus_infinity;
  __m256 vbest = _mm256_set1_ps(minus_infinity);
  std::size_t best_chunk = none;
  std::size_t i = 0;
  for (; i + chunk <= n; i += chunk) {
    __m256 m0 = _mm256_set1_ps(minus_infinity), m1 = m0, m2 = m0, m3 = m0;
    for (std::size_t j = i; j < i + chunk; j += 32) {  // _mm256_max_ps(v, m) keeps m when v is NaN
      m0 = _mm256_max_ps(load_scaled(logits, bias, vs, j), m0);
      m1 = _mm256_max_ps(load_scaled(logits, bias, vs, j + 8), m1);
      m2 = _mm256_max_ps(load_scaled(logits, bias, vs, j + 16), m2);
      m3 = _mm256_max_ps(load_scaled(logits, bias, vs, j + 24), m3);
    }
    const __m256 all = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    if (_mm256_movemask_ps(_mm256_cmp_ps(all, vbest, _CMP_GT_OQ)) == 0) continue;
    float lanes[8];
    _mm256_storeu_ps(lanes, all);
    for (const float v : lanes)
      if (v > best) best = v;
    vbest = _mm256_set1_ps(best);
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
  return first_equal(logits, bias, s, n, max_scaled(logits, bias, s, n));
}

PIMLET_AVX2 inline float reduce8(__m256 acc) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));  // (p0+p4)+(p2+p6), (p1+p5)+(p3+p7)
  return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}

// Lane j collects the entries at positions j mod 8 of one block, in index order.
PIMLET_AVX2 inline __m256 block_acc(const float* logits, const float* bias, __m256 vs, __m256 vm, std::size_t begin) {
  const __m256 floor = _mm256_set1_ps(exp_floor);
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = begin; i < begin + sampler_block; i += 8)
    acc = _mm256_add_ps(acc, exp8(_mm256_max_ps(_mm256_sub_ps(load_scaled(logits, bias, vs, i), vm), floor)));
  return acc;
}

PIMLET_AVX2 float block_exp_sums(const float* logits, const float* bias, float s, float m, std::size_t n, float* sums) {
  const __m256 vs = _mm256_set1_ps(s);
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 floor = _mm256_set1_ps(exp_floor);
  float prefix = 0.0f;
  std::size_t k = 0, begin = 0;
  for (; begin + 2 * sampler_block <= n; begin += 2 * sampler_block, k += 2) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (std::size_t i = begin; i < begin + sampler_block; i += 8) {
      a = _mm256_add_ps(a, exp8(_mm256_max_ps(_mm256_sub_ps(load_scaled(logits, bias, vs, i), vm), floor)));
      b = _mm256_add_ps(
          b, exp8(_mm256_max_ps(_mm256_sub_ps(load_scaled(logits, bias, vs, i + sampler_block), vm), floor)));
    }
    prefix = prefix + reduce8(a);
    sums[k] = prefix;
    prefix = prefix + reduce8(b);
    sums[k + 1] = prefix;
  }
  for (; begin + sampler_block <= n; begin += sampler_block, ++k) {
    prefix = prefix + reduce8(block_acc(logits, bias, vs, vm, begin));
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

PIMLET_AVX2 void exp_block(const float* x, float* y, std::size_t count) {
  const __m256 floor = _mm256_set1_ps(exp_floor), ceiling = _mm256_set1_ps(exp_ceiling);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(y + i, exp8(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(x + i), floor), ceiling)));
  if (i < count) {  // the tail goes through a zeroed buffer so nothing past the end is read
    float buffer[8] = {};
    std::memcpy(buffer, x + i, (count - i) * sizeof(float));
    _mm256_storeu_ps(buffer, exp8(_mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(buffer), floor), ceiling)));
    std::memcpy(y + i, buffer, (count - i) * sizeof(float));
  }
}

}  // namespace

const SamplerKernels avx2_sampler_kernels = {max_scaled, argmax_scaled, block_exp_sums, exp_block};

}  // namespace pimlet
