/*
 * Packs a row-major weight matrix into groups of eight rows stored column by column, and runs the
 * product through one of three builds chosen by the SIMD level at each call. The scalar build
 * walks row groups, then tiles of up to four Y columns. It sums each element in double over k in
 * increasing order, then applies alpha and beta and rounds to float once.
 */
#include "audio/packed_matrix.h"

#include <stdexcept>
#include <type_traits>

#include "audio/simd_level.h"

namespace pimlet {

// These asserts let multiply hold any of the three builds behind one packed_gemm pointer.
static_assert(std::is_same_v<decltype(packed_gemm_scalar), packed_gemm>);
static_assert(std::is_same_v<decltype(packed_gemm_sse2), packed_gemm>);
static_assert(std::is_same_v<decltype(packed_gemm_avx2), packed_gemm>);

PackedMatrix::PackedMatrix(const float* src, std::uint64_t rows_in, std::uint64_t cols_in, std::uint64_t stride)
    : rows(rows_in), cols(cols_in) {
  // groups is ceil(rows/8). For example, 13 rows give 2 groups, and assign leaves padded rows
  // 13..15 at zero.
  const std::uint64_t groups = rows / 8 + (rows % 8 != 0 ? 1 : 0);
  // The count ceil(M/8)·8·K is checked before it is formed: a wrapped product would allocate too
  // little and the copy below would run past it.
  if (groups != 0 && cols != 0 && (groups > data.max_size() / 8 || groups * 8 > data.max_size() / cols)) {
    throw std::length_error("vector too long");
  }
  data.assign(groups * 8 * cols, 0.0f);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* row = src + r * stride;
    // Element (r, k) lands at (r/8)·8·cols + r%8 + 8k. For example, r=9 with cols=3 starts at
    // 24+1, so k=2 goes to 41.
    float* packed = data.data() + (r / 8) * 8 * cols + (r % 8);
    std::uint64_t k = 0;
    for (; k + 4 <= cols; k += 4) {
      packed[8 * k] = row[k];
      packed[8 * (k + 1)] = row[k + 1];
      packed[8 * (k + 2)] = row[k + 2];
      packed[8 * (k + 3)] = row[k + 3];
    }
    for (; k < cols; ++k) packed[8 * k] = row[k];
  }
}

void PackedMatrix::multiply(float alpha, const float* x, float beta, float* y) const {
  const SimdLevel level = simd_level();
  // Any level other than sse2 or avx2 falls back to the scalar build.
  packed_gemm* run = level == SimdLevel::sse2   ? packed_gemm_sse2
                     : level == SimdLevel::avx2 ? packed_gemm_avx2
                                                : packed_gemm_scalar;
  // With n=1 and unit strides, x is one column of cols floats and y one column of rows floats.
  run(data.data(), rows, cols, 1, alpha, x, 1, beta, y, 1);
}

void packed_gemm_scalar(const float* w, std::uint64_t m, std::uint64_t k, std::uint64_t n, float alpha, const float* x,
                        std::uint64_t ldx, float beta, float* y, std::uint64_t ldy) {
  if (m == 0 || n == 0) return;
  const double a = alpha, b = beta;
  const bool reads_y = !(beta == 0.0f);  // +0 and -0 write only; NaN reads
  const std::uint64_t groups = m / 8 + (m % 8 != 0 ? 1 : 0);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const float* wg = w + g * 8 * k;
    // The last group may be short: m=13, g=1 gives 5 rows, and padding rows are summed but never
    // written.
    const std::uint64_t rows = m - 8 * g < 8 ? m - 8 * g : 8;
    for (std::uint64_t n0 = 0; n0 < n; n0 += 4) {
      const std::uint64_t cols = n - n0 < 4 ? n - n0 : 4;
      double tile[8][4] = {};
      for (std::uint64_t kk = 0; kk < k; ++kk) {
        double wv[8];
        for (int r = 0; r < 8; ++r) wv[r] = wg[8 * kk + r];
        const float* xr = x + kk * ldx + n0;
        for (std::uint64_t c = 0; c < cols; ++c) {
          const double xv = xr[c];
          for (int r = 0; r < 8; ++r) tile[r][c] = tile[r][c] + wv[r] * xv;
        }
      }
      for (std::uint64_t c = 0; c < cols; ++c) {
        for (std::uint64_t r = 0; r < rows; ++r) {
          float* out = y + (8 * g + r) * ldy + n0 + c;
          // Rounding happens only at the store, after alpha and beta are applied in double.
          double v = a * tile[r][c];
          if (reads_y) v = v + b * static_cast<double>(*out);
          *out = static_cast<float>(v);
        }
      }
    }
  }
}

float dot128(const float* a, const float* b) {
  double sum = 0.0;
  for (int i = 0; i < 128; ++i) sum = sum + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return static_cast<float>(sum);
}

}  // namespace pimlet
