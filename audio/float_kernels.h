#pragma once

#include <cstdint>

namespace pimlet {

// The generic float-array kernels of the voice front ends, one table per build. Every build returns
// the same bits for the same input (same IEEE operations in the same order, double intermediates in
// the same places, no fused multiply-add), so the SIMD level never changes a result. Arrays are
// unaligned; an output may be the very array of an input.
struct FloatKernels {
  // even_out[i] = src[2i], odd_out[i] = src[2i+1].
  void (*deinterleave_f32)(const float* src, float* even_out, float* odd_out, std::uint64_t n);
  // out[i] = sqrt(re² + im²) in double, rounded once.
  void (*complex_magnitude_f32)(const float* re, const float* im, float* out, std::uint64_t n);
  void (*mul_f32)(const float* a, const float* b, float* out, std::uint64_t n);
  void (*add_f32)(const float* a, const float* b, float* out, std::uint64_t n);
  void (*scale_f32)(const float* src, float s, float* dst, std::uint64_t n);
  void (*add_scalar_f32)(const float* src, float s, float* dst, std::uint64_t n);
  // out[i] = a[i]·b[i] + c[i] in double, rounded once.
  void (*mul_add_f32)(const float* a, const float* b, const float* c, float* out, std::uint64_t n);
  // dst[i] = src[i]·scale + offset in double, rounded once.
  void (*affine_f32)(const float* src, float scale, float offset, float* dst, std::uint64_t n);
  // dst[i] = src[i] when src[i] >= t, else +0 (NaN gives +0).
  void (*threshold_f32)(const float* src, float t, float* dst, std::uint64_t n);
  // v = lo > x ? lo : x; dst[i] = hi < v ? hi : v (NaN passes).
  void (*clamp_f32)(const float* src, float lo, float hi, float* dst, std::uint64_t n);
  // Largest element ignoring NaN; -inf when empty; a zero maximum is the first zero of the array.
  float (*max_f32)(const float* x, std::uint64_t n);
  // src is b rows of a columns; dst[i·b + j] = src[j·a + i].
  void (*transpose_f32)(const float* src, float* dst, std::uint64_t a, std::uint64_t b);
  // dst[i] = 1 / src[i], a true division.
  void (*reciprocal_f32)(const float* src, float* dst, std::uint64_t n);
};

extern const FloatKernels float_kernels_scalar;
extern const FloatKernels float_kernels_sse2;
extern const FloatKernels float_kernels_avx2;  // only on a processor with usable AVX2

// The table of the process SIMD level: 1 SSE2, 2 AVX2, anything else scalar.
const FloatKernels& float_kernels();

// Call sites: each runs the build of the process SIMD level, read at every call.
void deinterleave_f32(const float* src, float* even_out, float* odd_out, std::uint64_t n);
void complex_magnitude_f32(const float* re, const float* im, float* out, std::uint64_t n);
void mul_f32(const float* a, const float* b, float* out, std::uint64_t n);
void add_f32(const float* a, const float* b, float* out, std::uint64_t n);
void scale_f32(const float* src, float s, float* dst, std::uint64_t n);
void add_scalar_f32(const float* src, float s, float* dst, std::uint64_t n);
void mul_add_f32(const float* a, const float* b, const float* c, float* out, std::uint64_t n);
void affine_f32(const float* src, float scale, float offset, float* dst, std::uint64_t n);
void threshold_f32(const float* src, float t, float* dst, std::uint64_t n);
void clamp_f32(const float* src, float lo, float hi, float* dst, std::uint64_t n);
float max_f32(const float* x, std::uint64_t n);
void transpose_f32(const float* src, float* dst, std::uint64_t a, std::uint64_t b);
void reciprocal_f32(const float* src, float* dst, std::uint64_t n);

}  // namespace pimlet
