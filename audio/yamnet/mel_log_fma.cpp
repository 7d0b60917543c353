// The mel sums with the processor's fused multiply-add, 8 frames per step. The only fused code of
// the project: -ffp-contract=off still holds, so nothing else here is fused (the logarithm below
// is plain multiplies and adds), and the other builds reproduce the fused rounding exactly.
#include <immintrin.h>

#include <cstdint>

#include "audio/yamnet/network_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace pimlet::yamnet {
namespace {

// Broadcast helpers for the double and 64-bit integer lanes below.
inline __m256d c(double v) { return _mm256_set1_pd(v); }
inline __m256i ci(std::int64_t v) { return _mm256_set1_epi64x(v); }

// natural_log on four lanes of positive finite inputs, as the SSE2 build computes it on two.
inline __m256d log_lanes(__m256d x) {
  // Splits each x into an exponent k and a mantissa xr with x = xr x 2^k. The high word's top bits
  // give the biased exponent. Bit i, derived from the mantissa's top 20 bits, moves xr from the
  // exponent of 1.0 to that of 0.5 and adds one to k.
  const __m256i hi_words = _mm256_srli_epi64(_mm256_castpd_si256(x), 32);
  const __m256i hx0 = _mm256_and_si256(hi_words, ci(0x000fffff));
  const __m256i i = _mm256_and_si256(_mm256_add_epi64(hx0, ci(0x95f64)), ci(0x100000));
  const __m256i k =
      _mm256_add_epi64(_mm256_sub_epi64(_mm256_srli_epi64(hi_words, 20), ci(1023)), _mm256_srli_epi64(i, 20));
  const __m256i new_hi = _mm256_or_si256(hx0, _mm256_xor_si256(i, ci(0x3ff00000)));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(x), ci(0xffffffff));
  const __m256d xr = _mm256_castsi256_pd(_mm256_or_si256(low, _mm256_slli_epi64(new_hi, 32)));
  const __m256d f = _mm256_sub_pd(xr, c(1.0));
  // Gathers the low 32 bits of each 64-bit k (the even dwords) into four int32 values for the
  // conversion; for finite inputs k fits in 32 bits.
  const __m128i k32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(k, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  const __m256d dk = _mm256_cvtepi32_pd(k32);
  // With f = xr - 1 and s = f/(2+f), R is a polynomial in z = s squared, evaluated as two halves
  // in w = z squared that are added at the end.
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(c(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  const __m256d t1 =
      _mm256_mul_pd(w, _mm256_add_pd(c(3.999999999940941908e-01),
                                     _mm256_mul_pd(w, _mm256_add_pd(c(2.222219843214978396e-01),
                                                                    _mm256_mul_pd(w, c(1.531383769920937332e-01))))));
  const __m256d t2 = _mm256_mul_pd(
      z, _mm256_add_pd(
             c(6.666666666666735130e-01),
             _mm256_mul_pd(
                 w, _mm256_add_pd(c(2.857142874366239149e-01),
                                  _mm256_mul_pd(w, _mm256_add_pd(c(1.818357216161805012e-01),
                                                                 _mm256_mul_pd(w, c(1.479819860511658591e-01))))))));
  const __m256d R = _mm256_add_pd(t2, t1);
  const __m256d dk_lo = _mm256_mul_pd(dk, c(1.90821492927058770002e-10));
  const __m256d r_small =
      _mm256_mul_pd(_mm256_mul_pd(f, f), _mm256_sub_pd(c(0.5), _mm256_mul_pd(c(0.33333333333333333), f)));
  const __m256d a_small = _mm256_sub_pd(r_small, dk_lo);
  const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(c(0.5), f), f);
  const __m256d a_wide = _mm256_sub_pd(hfsq, _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(hfsq, R)), dk_lo));
  const __m256d a_narrow = _mm256_sub_pd(_mm256_mul_pd(s, _mm256_sub_pd(f, R)), dk_lo);
  // Three results are formed for every lane, and the blends pick one per lane: a_small where small
  // holds, else a_wide where wide holds, else a_narrow. small is blended last, so it overrides
  // wide.
  const __m256d small =
      _mm256_castsi256_pd(_mm256_cmpgt_epi64(ci(3), _mm256_and_si256(_mm256_add_epi64(hx0, ci(2)), ci(0x000fffff))));
  const __m256d wide = _mm256_castsi256_pd(_mm256_cmpgt_epi64(
      _mm256_or_si256(_mm256_sub_epi64(hx0, ci(0x6147a)), _mm256_sub_epi64(ci(0x6b851), hx0)), _mm256_setzero_si256()));
  __m256d a = _mm256_blendv_pd(a_narrow, a_wide, wide);
  a = _mm256_blendv_pd(a, a_small, small);
  return _mm256_sub_pd(_mm256_mul_pd(dk, c(6.93147180369123816490e-01)), _mm256_sub_pd(a, f));
}

// Lanes outside (0, inf) are recomputed with scalar natural_log: zeros, negatives, infinities, and
// NaN, which fails both compares. When all four lanes are positive and finite, nothing is stored
// or reloaded.
inline __m128 log4(__m128 acc) {
  const __m256d x = _mm256_cvtps_pd(acc);
  __m256d y = log_lanes(x);
  const int positive = _mm_movemask_ps(
      _mm_and_ps(_mm_cmpgt_ps(acc, _mm_setzero_ps()), _mm_cmplt_ps(acc, _mm_set1_ps(__builtin_inff()))));
  if (positive != 0xf) {
    alignas(32) double ys[4], xs[4];
    _mm256_store_pd(ys, y);
    _mm256_store_pd(xs, x);
    for (int l = 0; l < 4; ++l)
      if ((positive & (1 << l)) == 0) ys[l] = natural_log(xs[l]);
    y = _mm256_load_pd(ys);
  }
  return _mm256_cvtpd_ps(y);
}

}  // namespace

// For each band, sums the bias plus weight times spectrum over the band's bins, eight frames at a
// time. The spectrum is bin-major with kFrames floats per bin, so one load covers eight frames of
// one bin. Steps of 8 rely on kFrames being a multiple of 8.
void mel_log_fma(const MelArgs& a) {
  const __m256 inverse = _mm256_set1_ps(a.inverse_scale);
  const __m256 lower = _mm256_set1_ps(a.lower), upper = _mm256_set1_ps(a.upper);
  alignas(32) std::int32_t q[8];
  for (int b = 0; b < kBands; ++b) {
    const float* w = a.weights + a.offset[b];
    const float* s = a.spectrum + a.first[b] * kFrames;
    for (int t = 0; t < kFrames; t += 8) {
      __m256 sum = _mm256_set1_ps(a.bias[b]);
      for (int j = 0; j < a.length[b]; ++j)
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(s + j * kFrames + t), _mm256_set1_ps(w[j]), sum);
      const __m256 y = _mm256_set_m128(log4(_mm256_extractf128_ps(sum, 1)), log4(_mm256_castps256_ps128(sum)));
      _mm256_storeu_ps(a.log_mel + b * kFrames + t, y);
      // The float log goes to log_mel unquantized. The quantized copy is scaled, has NaN cleared
      // and is clamped, then rounded by the current rounding mode. It is written transposed into
      // patch at row t+1, column b+1, so row 0 and column 0 are never written.
      __m256 v = _mm256_mul_ps(y, inverse);
      v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN becomes 0
      v = _mm256_min_ps(_mm256_max_ps(v, lower), upper);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q), _mm256_cvtps_epi32(v));
      for (int l = 0; l < 8; ++l) a.patch[(t + l + 1) * kPatchStride + b + 1] = static_cast<std::int16_t>(q[l]);
    }
  }
}

}  // namespace pimlet::yamnet

#pragma GCC pop_options
