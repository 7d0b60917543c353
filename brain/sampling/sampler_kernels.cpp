/*
 * Scalar build of the four sampler kernels, plus the choice of build by SIMD level. Each kernel
 * walks entries one by one. block_exp_sums spreads a block's entries over eight partial sums by
 * index mod 8 and joins them with reduce_partials, the order the lane builds follow.
 */
#include "brain/sampling/sampler_kernels.h"

#include <algorithm>
#include <limits>

namespace pimlet {
namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

inline float scaled(const float* logits, const float* bias, float s, std::size_t i) {
  return bias != nullptr ? (logits[i] + bias[i]) * s : logits[i] * s;
}

float max_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  float m = minus_infinity;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = scaled(logits, bias, s, i);
    if (v > m) m = v;  // a NaN never wins
  }
  return m;
}

// A second pass returns the first index equal to the maximum: [1, 3, 3] gives index 1. An all-NaN
// row has maximum minus infinity, which nothing equals, so index 0.
ArgMax argmax_scaled(const float* logits, const float* bias, float s, std::size_t n) {
  const float m = max_scaled(logits, bias, s, n);
  for (std::size_t i = 0; i < n; ++i)
    if (scaled(logits, bias, s, i) == m) return {m, i};
  return {m, 0};
}

// sums needs one slot per block of 64: n = 130 fills three, the last after entries 128 and 129.
float block_exp_sums(const float* logits, const float* bias, float s, float m, std::size_t n, float* sums) {
  float prefix = 0.0f;
  std::size_t k = 0;
  for (std::size_t begin = 0; begin < n; begin += sampler_block, ++k) {
    const std::size_t end = std::min(n, begin + sampler_block);
    float p[8] = {};
    for (std::size_t i = begin; i < end; ++i)
      p[(i - begin) & 7] += exp_approx(clamp_low(scaled(logits, bias, s, i) - m, exp_floor));
    prefix = prefix + reduce_partials(p);
    sums[k] = prefix;
  }
  return prefix;
}

void exp_block(const float* x, float* y, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) y[i] = exp_approx(clamp_high(clamp_low(x[i], exp_floor), exp_ceiling));
}

}  // namespace

const SamplerKernels scalar_sampler_kernels = {max_scaled, argmax_scaled, block_exp_sums, exp_block};

const SamplerKernels& sampler_kernels(SimdLevel level) {
  if (level == SimdLevel::sse2) return sse2_sampler_kernels;
  if (level == SimdLevel::avx2) return avx2_sampler_kernels;
  return scalar_sampler_kernels;
}

}  // namespace pimlet
