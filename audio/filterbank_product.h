#pragma once

#include <cstdint>

namespace pimlet {

// Y = A * B for batches of power spectra and a filter bank, all row-major without gaps:
// A is frames x bins, B is bins x bands (row k holds bin k's weight in every band), Y is
// frames x bands and is written in full. Each Y(f, n) is the plain sum over k = 0..bins-1 in
// increasing order of A(f, k) * B(k, n) in double, starting from +0.0 (the f32 forms widen both
// factors, so the product is exact, and round the sum to float once).
//
// Terms with B(k, n) == 0 are skipped only while every value of A tested with A(f, k) is finite,
// where the term is a signed zero that cannot change the sum; so every build returns the bits of
// the plain sum, infinities included, and a NaN result differs between builds at most in its
// sign and payload. Preconditions, not checked: Y overlaps neither A nor B. Allocates nothing;
// re-entrant.
//
// filterbank_product_f32 and _f64 run the build of the SIMD level at each call; the members are
// the builds themselves. The SSE2 and AVX2 members handle up to 512 bins in their scratch and hand
// a longer product to the scalar member, which has no limit.
void filterbank_product_f32(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                            std::uint64_t bins);
void filterbank_product_f64(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                            std::uint64_t bins);

void filterbank_product_f32_scalar(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                   std::uint64_t bins);
void filterbank_product_f32_sse2(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins);
// Only on a processor with AVX2 (cpu_simd_level() == avx2), like every _avx2 member.
void filterbank_product_f32_avx2(const float* a, const float* b, float* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins);

void filterbank_product_f64_scalar(const double* a, const double* b, double* y, std::uint64_t frames,
                                   std::uint64_t bands, std::uint64_t bins);
void filterbank_product_f64_sse2(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins);
void filterbank_product_f64_avx2(const double* a, const double* b, double* y, std::uint64_t frames, std::uint64_t bands,
                                 std::uint64_t bins);

}  // namespace pimlet
