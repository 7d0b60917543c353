#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "audio/simd_level.h"

namespace pimlet {

// The largest scaled value and the lowest index that holds it (index 0 when none compares equal).
struct ArgMax {
  float value = 0.0f;
  std::size_t index = 0;
};

// The inner loops of the Gemma sampler. The three builds return identical bits for the same
// input, so a draw does not depend on the processor. bias may be null in every kernel.
struct SamplerKernels {
  // Largest (logits[i] + bias[i]) * s over i < n; a NaN never wins; n = 0 gives minus infinity.
  float (*max_scaled)(const float* logits, const float* bias, float s, std::size_t n);
  ArgMax (*argmax_scaled)(const float* logits, const float* bias, float s, std::size_t n);
  // Prefix sums over blocks of 64 of exp_approx(max(-104, value * s - m)); returns the last.
  float (*block_exp_sums)(const float* logits, const float* bias, float s, float m, std::size_t n, float* sums);
  // y[i] = exp_approx(min(88.7, max(-104, x[i]))).
  void (*exp_block)(const float* x, float* y, std::size_t count);
};

extern const SamplerKernels scalar_sampler_kernels;
extern const SamplerKernels sse2_sampler_kernels;
extern const SamplerKernels avx2_sampler_kernels;  // only where the processor runs AVX2 code

// The build of a level: 1 the SSE2 build, 2 the AVX2 build, any other value the scalar build.
const SamplerKernels& sampler_kernels(SimdLevel level);

inline constexpr std::size_t sampler_block = 64;
inline constexpr float exp_floor = -104.0f;
inline constexpr float exp_ceiling = 88.7f;

// Clamps in the operand order of MAXPS/MINPS so that a NaN becomes the bound in every build.
inline float clamp_low(float x, float low) { return x > low ? x : low; }
inline float clamp_high(float x, float high) { return x < high ? x : high; }

// e^x from a rounded power of two and a degree-6 polynomial; exactly 0 below about -87 and
// exactly 1 at 0. Callers clamp x to at least -104 (and at most 88.7 where x may be positive).
inline float exp_approx(float x) {
  const float t = x * 1.442695f + 12583038.0f;                              // 1.5 * 2^23 + 126: rounds x * log2(e)
  const std::int32_t biased = std::bit_cast<std::int32_t>(t) - 0x4B400000;  // n + 126
  const float n = t - 12583038.0f;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = r * 0.0027777778f + 0.016666668f;
  p = p * r + 0.083333336f;
  p = p * r + 0.33333334f;
  p = p * r + 1.0f;
  p = p * r + 2.0f;
  p = p * r + 2.0f;
  const float scale = biased > 0 ? std::bit_cast<float>(biased << 23) : 0.0f;  // 2^(n-1)
  return p * scale;
}

// Adds eight partial sums in the one order every build uses.
inline float reduce_partials(const float p[8]) {
  return ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
}

}  // namespace pimlet
