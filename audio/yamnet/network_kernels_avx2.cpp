// AVX2 builds of the network stages (no FMA here): 16 channels per step. Reached only through the
// SIMD level, so only on a processor with usable AVX2.
#include <immintrin.h>

#include <cstdint>

#include "audio/yamnet/network_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/yamnet/network_kernels_lanes.h"

namespace pimlet::yamnet {
namespace {

inline __m256i quantize8(__m256i acc, __m256 mult, float lower, float upper) {
  const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(acc), mult);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(lower)), _mm256_set1_ps(upper)));
}

struct Avx2Lanes {
  using I = __m256i;
  static constexpr std::uint32_t width = 8;
  static constexpr int double_width = 4;

  static I zero() { return _mm256_setzero_si256(); }
  static I broadcast(std::int32_t v) { return _mm256_set1_epi32(v); }
  static I load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I load_bias(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static I add(I a, I b) { return _mm256_add_epi32(a, b); }
  static I madd(I x, I w) { return _mm256_madd_epi16(x, w); }

  static void magnitudes(const float* re, const float* im, float* m) {
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(re));
    const __m256d i = _mm256_cvtps_pd(_mm_loadu_ps(im));
    _mm_store_ps(m, _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i)))));
  }

  // Channels 0-7 in lo, 8-15 in hi; the in-lane pack needs its quadwords put back in order.
  static void store_requantized(std::int16_t* out, I lo, I hi, const float* mult, float lower, float upper) {
    const I packed = _mm256_packs_epi32(quantize8(lo, _mm256_loadu_ps(mult), lower, upper),
                                        quantize8(hi, _mm256_loadu_ps(mult + 8), lower, upper));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  // The in-lane unpacks give channels 0-3 and 8-11 in lo, 4-7 and 12-15 in hi.
  static void depthwise_taps(I x0, I x1, const std::int16_t* w, I& lo, I& hi) {
    const I wa = load(w), wb = load(w + 16);
    lo =
        _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), _mm256_permute2x128_si256(wa, wb, 0x20)));
    hi =
        _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), _mm256_permute2x128_si256(wa, wb, 0x31)));
  }
  static void depthwise_store(std::int16_t* out, I lo, I hi, const std::int32_t* bias, const float* mult, float lower,
                              float upper) {
    const I b0 = load_bias(bias), b1 = load_bias(bias + 8);
    lo = _mm256_add_epi32(lo, _mm256_permute2x128_si256(b0, b1, 0x20));
    hi = _mm256_add_epi32(hi, _mm256_permute2x128_si256(b0, b1, 0x31));
    const __m256 m0 = _mm256_loadu_ps(mult), m1 = _mm256_loadu_ps(mult + 8);
    const I qlo = quantize8(lo, _mm256_permute2f128_ps(m0, m1, 0x20), lower, upper);
    const I qhi = quantize8(hi, _mm256_permute2f128_ps(m0, m1, 0x31), lower, upper);
    // In-lane packing puts channels 0-7 in the low half and 8-15 in the high half.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packs_epi32(qlo, qhi));
  }
};

}  // namespace

void magnitude_avx2(const float* re, const float* im, float* spectrum, int frame) {
  magnitude_lanes<Avx2Lanes>(re, im, spectrum, frame);
}
void stem_conv_avx2(const Conv3Args& a) { stem_conv_lanes<Avx2Lanes>(a); }
void depthwise_avx2(const Conv3Args& a) { depthwise_lanes<Avx2Lanes>(a); }
void pointwise_avx2(const PointwiseArgs& a) { pointwise_lanes<Avx2Lanes>(a); }

}  // namespace pimlet::yamnet

#pragma GCC pop_options
