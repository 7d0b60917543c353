#pragma once

#include <cstdint>

namespace pimlet {

// e^x in double by the system's own reduction and rational approximation (no libm), exact to
// about one double ulp. The scale 2^k with k = round(x·log2 e) must be a normal double
// (-1022 <= k <= 1023); the array kernels clamp their inputs so that it is.
double exp_f64(double x);

// Exponential, hyperbolic tangent and base-10 logarithm over arrays, evaluated in double and rounded
// once to float, so every build returns the same bits (NaN included). dst may be src.
struct ExpLogKernels {
  // dst[i] = e^x, x = src[i] clamped to [-104.5, 89]; NaN passes through.
  void (*exp_f32)(const float* src, float* dst, std::uint64_t n);
  // dst[i] = tanh(src[i]); the sign of zero is kept; NaN passes through.
  void (*tanh_f32)(const float* src, float* dst, std::uint64_t n);
  // dst[i] = log10(src[i]); ±0 gives -inf, negatives the positive quiet NaN, +inf and NaN themselves.
  void (*log10_f32)(const float* src, float* dst, std::uint64_t n);
  // out[i·stride] = log10(max(values[i], floor)) for i < n, where a NaN value takes the floor; returns
  // the larger of running_max and every logarithm written (compared in double, before rounding).
  double (*log10_floor_strided)(const double* values, double floor, float* out, std::uint64_t stride, std::uint64_t n,
                                double running_max);
};

extern const ExpLogKernels exp_log_kernels_scalar;
extern const ExpLogKernels exp_log_kernels_sse2;
extern const ExpLogKernels exp_log_kernels_avx2;  // only on a processor with usable AVX2

// The table of the process SIMD level: 1 SSE2, 2 AVX2, anything else scalar.
const ExpLogKernels& exp_log_kernels();

// Call sites: each runs the build of the process SIMD level, read at every call.
void exp_f32(const float* src, float* dst, std::uint64_t n);
void tanh_f32(const float* src, float* dst, std::uint64_t n);
void log10_f32(const float* src, float* dst, std::uint64_t n);
double log10_floor_strided(const double* values, double floor, float* out, std::uint64_t stride, std::uint64_t n,
                           double running_max);

}  // namespace pimlet
