/*
 * Provides the scalar build of the filter-bank product and routes f32 and f64 calls by the SIMD
 * level read at each call. The scalar build walks the bands in blocks of 128 columns. For each
 * block it first records, per bin row of B, the columns that may hold a nonzero weight. Then,
 * frame by frame, it sums the terms into double accumulators in increasing bin order and narrows
 * each sum once into Y.
 */
#include "audio/filterbank_product.h"

#include <cmath>
#include <cstddef>

#include "audio/simd_level.h"

namespace pimlet {
namespace {

constexpr std::uint64_t block_columns = 128;
// Rows of the per-row column spans; longer products run every term.
constexpr std::uint64_t span_rows = 1024;

// The scalar build: one frame at a time over column blocks of up to 128 bands.
template <class T>
void product_scalar(const T* a, const T* b, T* y, std::uint64_t frames, std::uint64_t bands, std::uint64_t bins) {
  // low and high have room for only 1024 rows. Longer products leave them unset, and the finite
  // flag below then stays false, so every term runs.
  const bool use_spans = bins <= span_rows;
  // Per inner row k: the block columns [low, high) that may hold a nonzero weight.
  std::uint8_t low[span_rows];
  std::uint8_t high[span_rows];
  double acc[block_columns];
  for (std::uint64_t first_column = 0; first_column < bands; first_column += block_columns) {
    const std::uint64_t width = bands - first_column < block_columns ? bands - first_column : block_columns;
    if (use_spans) {
      for (std::uint64_t k = 0; k < bins; ++k) {
        const T* row = b + k * bands + first_column;
        // A row with no nonzero weight keeps lo = hi = width, an empty range. For example,
        // nonzeros at columns 5 and 9 give [5, 10). Because width is at most 128, both ends fit in
        // a byte.
        std::uint64_t lo = width;
        std::uint64_t hi = width;
        for (std::uint64_t c = 0; c < width; ++c) {
          if (!(row[c] == 0)) {  // NaN counts as nonzero
            if (lo == width) lo = c;
            hi = c + 1;
          }
        }
        low[k] = static_cast<std::uint8_t>(lo);
        high[k] = static_cast<std::uint8_t>(hi);
      }
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
      const T* row_a = a + f * bins;
      // 0 * inf is NaN, so a row holding an infinity or NaN runs every term.
      bool finite = use_spans;
      for (std::uint64_t k = 0; finite && k < bins; ++k) finite = std::isfinite(row_a[k]);
      // acc restarts from +0.0 for every frame and column block, so bins = 0 writes +0 everywhere.
      for (std::uint64_t c = 0; c < width; ++c) acc[c] = 0.0;
      for (std::uint64_t k = 0; k < bins; ++k) {
        const double x = row_a[k];
        const T* row_b = b + k * bands + first_column;
        const std::uint64_t lo = finite ? low[k] : 0;
        const std::uint64_t hi = finite ? high[k] : width;
        for (std::uint64_t c = lo; c < hi; ++c) acc[c] = acc[c] + x * static_cast<double>(row_b[c]);
      }
      T* row_y = y + f * bands + first_column;
      // For float this is the single rounding of the double sum; for double it changes nothing.
      for (std::uint64_t c = 0; c < width; ++c) row_y[c] = static_cast<T>(acc[c]);
    }
  }
}

}  // namespace

void filterbank_product_f32_scalar(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                   std::uint64_t bins) {
  product_scalar(a, b, y, frames, bands, bins);
}

void filterbank_product_f64_scalar(const double* a, const double* b, double* y, std::uint64_t frames,
                                   std::uint64_t bands, std::uint64_t bins) {
  product_scalar(a, b, y, frames, bands, bins);
}

void filterbank_product_f32(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                            std::uint64_t bins) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) {
    filterbank_product_f32_sse2(a, b, y, frames, bands, bins);
  } else if (level == SimdLevel::avx2) {
    filterbank_product_f32_avx2(a, b, y, frames, bands, bins);
  } else {
    filterbank_product_f32_scalar(a, b, y, frames, bands, bins);
  }
}

void filterbank_product_f64(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                            std::uint64_t bins) {
  const SimdLevel level = simd_level();
  if (level == SimdLevel::sse2) {
    filterbank_product_f64_sse2(a, b, y, frames, bands, bins);
  } else if (level == SimdLevel::avx2) {
    filterbank_product_f64_avx2(a, b, y, frames, bands, bins);
  } else {
    filterbank_product_f64_scalar(a, b, y, frames, bands, bins);
  }
}

}  // namespace pimlet
