/*
 * Defines the scalar reference kernels, gathers them into float_kernels_scalar, and routes each
 * public _f32 call through float_kernels(). That function picks the SSE2, AVX2 or scalar table
 * from the SIMD level on every call. Each kernel is one pass over its elements with no state kept
 * between calls, and n = 0 writes nothing.
 */
#include "audio/float_kernels.h"

#include <cmath>
#include <limits>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

// Scalar builds: plain element loops, the reference the SIMD builds reproduce bit for bit.

void deinterleave(const float* src, float* even_out, float* odd_out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // Both values are loaded before either store, and later loads read index 2i+2 or beyond. So
    // either output may be src itself without losing unread input.
    const float even = src[2 * i], odd = src[2 * i + 1];
    even_out[i] = even;
    odd_out[i] = odd;
  }
}

void complex_magnitude(const float* re, const float* im, float* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // Squares of floats are exact in double and cannot overflow there. For example, re = 3e30 and
    // im = 4e30 give 5e30, where a float sum of squares would be infinite.
    const double r = re[i], m = im[i];
    out[i] = static_cast<float>(std::sqrt(r * r + m * m));
  }
}

void mul(const float* a, const float* b, float* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void add(const float* a, const float* b, float* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void scale(const float* src, float s, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = s * src[i];
}

void add_scalar(const float* src, float s, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = s + src[i];
}

void mul_add(const float* a, const float* b, const float* c, float* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // The product of two floats is exact in double, so only the addition and the narrowing to
    // float round.
    out[i] = static_cast<float>(static_cast<double>(a[i]) * b[i] + static_cast<double>(c[i]));
  }
}

void affine(const float* src, float scale, float offset, float* dst, std::uint64_t n) {
  const double s = scale, o = offset;
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i] * s + o);
}

void threshold(const float* src, float t, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float x = src[i];
    // With t = 0, a -0 input passes unchanged, since -0 >= 0 holds.
    dst[i] = x >= t ? x : 0.0f;
  }
}

void clamp(const float* src, float lo, float hi, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float x = src[i];
    // When lo > hi, every non-NaN input ends as hi. For example, lo = 2, hi = 1 and x = 0 give v =
    // 2 and then 1.
    const float v = lo > x ? lo : x;
    dst[i] = hi < v ? hi : v;
  }
}

float max_of(const float* x, std::uint64_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Strict > keeps the first of equal values and never takes a NaN, so an array of only NaNs
    // also returns -inf.
    if (x[i] > m) m = x[i];
  }
  return m;
}

void transpose(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  for (std::uint64_t i = 0; i < a; ++i) {
    // Reads src down its columns while writing dst row by row; dst has a rows of b columns.
    for (std::uint64_t j = 0; j < b; ++j) dst[i * b + j] = src[j * a + i];
  }
}

void reciprocal(const float* src, float* dst, std::uint64_t n) {
  // A zero keeps its sign: 1/-0 gives -inf.
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = 1.0f / src[i];
}

}  // namespace

// The initialisation is positional, so this order must follow the member order of FloatKernels.
const FloatKernels float_kernels_scalar = {
    deinterleave, complex_magnitude, mul,   add,    scale,     add_scalar, mul_add,
    affine,       threshold,         clamp, max_of, transpose, reciprocal,
};

const FloatKernels& float_kernels() {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) return float_kernels_sse2;
  if (level == SimdLevel::avx2) return float_kernels_avx2;
  return float_kernels_scalar;
}

void deinterleave_f32(const float* src, float* even_out, float* odd_out, std::uint64_t n) {
  float_kernels().deinterleave_f32(src, even_out, odd_out, n);
}
void complex_magnitude_f32(const float* re, const float* im, float* out, std::uint64_t n) {
  float_kernels().complex_magnitude_f32(re, im, out, n);
}
void mul_f32(const float* a, const float* b, float* out, std::uint64_t n) { float_kernels().mul_f32(a, b, out, n); }
void add_f32(const float* a, const float* b, float* out, std::uint64_t n) { float_kernels().add_f32(a, b, out, n); }
void scale_f32(const float* src, float s, float* dst, std::uint64_t n) { float_kernels().scale_f32(src, s, dst, n); }
void add_scalar_f32(const float* src, float s, float* dst, std::uint64_t n) {
  float_kernels().add_scalar_f32(src, s, dst, n);
}
void mul_add_f32(const float* a, const float* b, const float* c, float* out, std::uint64_t n) {
  float_kernels().mul_add_f32(a, b, c, out, n);
}
void affine_f32(const float* src, float scale, float offset, float* dst, std::uint64_t n) {
  float_kernels().affine_f32(src, scale, offset, dst, n);
}
void threshold_f32(const float* src, float t, float* dst, std::uint64_t n) {
  float_kernels().threshold_f32(src, t, dst, n);
}
void clamp_f32(const float* src, float lo, float hi, float* dst, std::uint64_t n) {
  float_kernels().clamp_f32(src, lo, hi, dst, n);
}
float max_f32(const float* x, std::uint64_t n) { return float_kernels().max_f32(x, n); }
void transpose_f32(const float* src, float* dst, std::uint64_t a, std::uint64_t b) {
  float_kernels().transpose_f32(src, dst, a, b);
}
void reciprocal_f32(const float* src, float* dst, std::uint64_t n) { float_kernels().reciprocal_f32(src, dst, n); }

}  // namespace pimlet
