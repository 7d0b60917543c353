// The SSE2 build of the filter-bank product: tiles of 8 rows in registers of two doubles. SSE2 is
// part of the x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "audio/filterbank_product.h"

#include "audio/filterbank_product_kernels.h"

namespace pimlet {
namespace {

struct Sse2Ops {
  using V = double __attribute__((vector_size(16)));
  static constexpr std::size_t lanes = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static V load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V set1(double x) { return _mm_set1_pd(x); }
};

}  // namespace

void filterbank_product_f32_sse2(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins) {
  fb_product_f32<Sse2Ops>(a, b, y, frames, bands, bins);
}

void filterbank_product_f64_sse2(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins) {
  fb_product_f64<Sse2Ops>(a, b, y, frames, bands, bins);
}

}  // namespace pimlet
