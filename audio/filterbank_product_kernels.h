#pragma once
// The blocked filter-bank product shared by the SSE2 and AVX2 builds.
//
// Included only by those builds' translation units, after any target pragma; the unnamed
// namespace gives each build its own copy so the linker never mixes them, and nothing here
// instantiates a standard-library template for the same reason.

#include <cstddef>
#include <cstdint>

#include "audio/filterbank_product.h"

namespace pimlet {
namespace {

constexpr std::uint64_t fb_block_columns = 128;
constexpr std::uint64_t fb_block_rows = 8;
constexpr std::uint64_t fb_max_bins = 512;

inline std::uint64_t fb_min(std::uint64_t x, std::uint64_t y) { return x < y ? x : y; }
inline std::uint64_t fb_max(std::uint64_t x, std::uint64_t y) { return x > y ? x : y; }

// Accumulates the bins [lo, hi) of Columns adjacent bands into 8 rows per band. The 8 row values
// of bin k lie together in the scratch, so each band adds whole vectors of rows, bin after bin:
// every element keeps the order of increasing k.
template <class Ops, std::size_t Columns, class T>
inline void fb_tile(const T* scratch, const T* b_column, std::uint64_t bands, std::uint64_t lo, std::uint64_t hi,
                    double* acc_out) {
  using V = typename Ops::V;
  constexpr std::size_t lanes = Ops::lanes;
  constexpr std::size_t per_column = fb_block_rows / lanes;
  V acc[Columns][per_column];
  for (std::size_t c = 0; c < Columns; ++c) {
    for (std::size_t h = 0; h < per_column; ++h) acc[c][h] = Ops::set1(0.0);
  }
  for (std::uint64_t k = lo; k < hi; ++k) {
    V x[per_column];
    for (std::size_t h = 0; h < per_column; ++h) {
      x[h] = Ops::load(scratch + k * fb_block_rows + h * lanes);
    }
    for (std::size_t c = 0; c < Columns; ++c) {
      const V w = Ops::set1(static_cast<double>(b_column[k * bands + c]));
      for (std::size_t h = 0; h < per_column; ++h) acc[c][h] = acc[c][h] + x[h] * w;
    }
  }
  for (std::size_t c = 0; c < Columns; ++c) {
    for (std::size_t h = 0; h < per_column; ++h) {
      Ops::store(acc_out + c * fb_block_rows + h * lanes, acc[c][h]);
    }
  }
}

// Needs bins <= fb_max_bins.
template <class Ops, class T>
inline void fb_product_blocked(const T* a, const T* b, T* y, std::uint64_t frames, std::uint64_t bands,
                               std::uint64_t bins) {
  T scratch[fb_block_rows * fb_max_bins];
  // Per block column: the bins [first, end) that may hold a nonzero weight; none is [bins, 0).
  std::uint16_t first[fb_block_columns];
  std::uint16_t end[fb_block_columns];
  double acc[fb_block_columns * fb_block_rows];

  for (std::uint64_t column0 = 0; column0 < bands; column0 += fb_block_columns) {
    const std::uint64_t width = fb_min(fb_block_columns, bands - column0);
    for (std::uint64_t c = 0; c < width; ++c) {
      first[c] = static_cast<std::uint16_t>(bins);
      end[c] = 0;
    }
    for (std::uint64_t k = 0; k < bins; ++k) {
      const T* row = b + k * bands + column0;
      for (std::uint64_t c = 0; c < width; ++c) {
        if (!(row[c] == 0)) {  // NaN counts as nonzero
          if (end[c] == 0) first[c] = static_cast<std::uint16_t>(k);
          end[c] = static_cast<std::uint16_t>(k + 1);
        }
      }
    }

    for (std::uint64_t row0 = 0; row0 < frames; row0 += fb_block_rows) {
      const std::uint64_t rows = fb_min(fb_block_rows, frames - row0);
      // Missing rows of the last block are zeros; they are computed but never written out.
      for (std::uint64_t r = 0; r < fb_block_rows; ++r) {
        if (r < rows) {
          const T* row_a = a + (row0 + r) * bins;
          for (std::uint64_t k = 0; k < bins; ++k) scratch[k * fb_block_rows + r] = row_a[k];
        } else {
          for (std::uint64_t k = 0; k < bins; ++k) scratch[k * fb_block_rows + r] = T(0);
        }
      }
      // 0 * inf and 0 * NaN are NaN: a block holding either runs every term of its rows.
      bool not_finite = false;
      for (std::uint64_t i = 0; i < fb_block_rows * bins; ++i) {
        const T zero = scratch[i] * T(0);
        not_finite |= zero != zero;
      }
      const bool finite = !not_finite;

      std::uint64_t c = 0;
      for (; c + 2 <= width; c += 2) {
        const std::uint64_t lo = finite ? fb_min(first[c], first[c + 1]) : 0;
        const std::uint64_t hi = finite ? fb_max(end[c], end[c + 1]) : bins;
        fb_tile<Ops, 2>(scratch, b + column0 + c, bands, lo, hi, acc + c * fb_block_rows);
      }
      if (c < width) {
        const std::uint64_t lo = finite ? first[c] : 0;
        const std::uint64_t hi = finite ? end[c] : bins;
        fb_tile<Ops, 1>(scratch, b + column0 + c, bands, lo, hi, acc + c * fb_block_rows);
      }

      for (std::uint64_t r = 0; r < rows; ++r) {
        T* row_y = y + (row0 + r) * bands + column0;
        for (std::uint64_t col = 0; col < width; ++col) {
          row_y[col] = static_cast<T>(acc[col * fb_block_rows + r]);
        }
      }
    }
  }
}

// The entries of a build: beyond the scratch the scalar build gives the same bits.
template <class Ops>
inline void fb_product_f32(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                           std::uint64_t bins) {
  if (bins > fb_max_bins) {
    filterbank_product_f32_scalar(a, b, y, frames, bands, bins);
    return;
  }
  fb_product_blocked<Ops>(a, b, y, frames, bands, bins);
}

template <class Ops>
inline void fb_product_f64(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                           std::uint64_t bins) {
  if (bins > fb_max_bins) {
    filterbank_product_f64_scalar(a, b, y, frames, bands, bins);
    return;
  }
  fb_product_blocked<Ops>(a, b, y, frames, bands, bins);
}

}  // namespace
}  // namespace pimlet
