// The AVX2 build of the filter-bank product: tiles of 8 rows in registers of four doubles. Every
// function defined below the target pragma is AVX2 code, reached only at SIMD level 2; headers
// come first so that nothing they define is compiled for AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "audio/filterbank_product.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/filterbank_product_kernels.h"

namespace pimlet {
namespace {

struct Avx2Ops {
  using V = double __attribute__((vector_size(32)));
  static constexpr std::size_t lanes = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set1(double x) { return _mm256_set1_pd(x); }
};

}  // namespace

void filterbank_product_f32_avx2(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins) {
  fb_product_f32<Avx2Ops>(a, b, y, frames, bands, bins);
}

void filterbank_product_f64_avx2(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins) {
  fb_product_f64<Avx2Ops>(a, b, y, frames, bands, bins);
}

}  // namespace pimlet

#pragma GCC pop_options
