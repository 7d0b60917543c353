#pragma once

#include <cstdint>
#include <vector>

namespace pimlet {

// A weight matrix repacked once, at load, for the voice-activity products: rows in groups of 8,
// each group stored column by column, so element (r, k) sits at (r / 8)·8·cols + 8k + r % 8. The
// rows that pad the last group are zeros; values are copied bit for bit (signed zeros, NaN payloads).
// Not changed after construction.
class PackedMatrix {
 public:
  // src is row-major with row r starting at src[r·stride]. Throws std::length_error ("vector too
  // long") when the packed size exceeds what the array can hold.
  PackedMatrix(const float* src, std::uint64_t rows, std::uint64_t cols, std::uint64_t stride);

  // y = alpha·W·x + beta·y for x of cols floats and y of rows floats, in the build of the process
  // SIMD level (read at every call).
  void multiply(float alpha, const float* x, float beta, float* y) const;

  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<float> data;
};

// The routine type of the three builds of the packed product Y = alpha·W·X + beta·Y, W being the
// `data` of an M x K PackedMatrix, X(k, n) = X[k·ldx + n] and Y(m, n) = Y[m·ldy + n]. Each product is
// exact in double, the sum over k runs in increasing order in double, and each result is rounded to
// float once, so the builds agree bit for bit (a NaN result may differ in sign and payload). When beta
// compares equal to 0 as a float, Y is only written, never read. Rows of Y beyond M are never touched.
using packed_gemm = void(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                         std::uint64_t ldx, float beta, float* y, std::uint64_t ldy);

void packed_gemm_scalar(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                        std::uint64_t ldx, float beta, float* y, std::uint64_t ldy);
void packed_gemm_sse2(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                      std::uint64_t ldx, float beta, float* y, std::uint64_t ldy);
// Only on a processor with usable AVX2.
void packed_gemm_avx2(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                      std::uint64_t ldx, float beta, float* y, std::uint64_t ldy);

// Sum of double(a[i])·double(b[i]) over 128 elements in increasing i, accumulated in double from 0,
// rounded to float at the end. One routine for every SIMD level.
float dot128(const float* a, const float* b);

}  // namespace pimlet
