// SSE2 builds of the network stages. Integer sums are exact in any order; the float steps are the
// scalar build's, lane by lane.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "audio/yamnet/network_kernels.h"
#include "audio/yamnet/network_kernels_lanes.h"

namespace pimlet::yamnet {
namespace {

// These are the steps of requantize on eight lanes: float multiply, then max before min, then
// cvtps_epi32 rounding to nearest even under the default mode. packs_epi32 then saturates to int16
// with channels 0-7 in order.
inline __m128i requantize4x2(__m128i lo, __m128i hi, const float* mult, float lower, float upper) {
  const __m128 vl = _mm_set1_ps(lower), vu = _mm_set1_ps(upper);
  __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(lo), _mm_loadu_ps(mult));
  __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(hi), _mm_loadu_ps(mult + 4));
  a = _mm_min_ps(_mm_max_ps(a, vl), vu);
  b = _mm_min_ps(_mm_max_ps(b, vl), vu);
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

// acc + p rounded to double by round-to-odd, so that one more rounding to float is exact: the
// truncated sum with its last bit set whenever anything was lost.
inline __m128d sum_to_odd(__m128d p, __m128d acc) {
  // This is an exact two-sum: err is exactly (p + acc) - sum when nothing overflows.
  const __m128d sum = _mm_add_pd(p, acc);
  const __m128d bb = _mm_sub_pd(sum, p);
  const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(sum, bb)), _mm_sub_pd(acc, bb));
  const __m128d zero = _mm_setzero_pd();
  // sum - sum is 0 only for a finite sum, so an infinite or NaN sum is never adjusted.
  const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(sum, sum), zero);
  const __m128i inexact = _mm_castpd_si128(_mm_and_pd(_mm_cmpneq_pd(err, zero), finite));
  // Opposite signs: the exact value lies below the sum in magnitude, so truncation steps down.
  const __m128i signs = _mm_xor_si128(_mm_castpd_si128(err), _mm_castpd_si128(sum));
  // Takes the sign bit from the high dword of each 64-bit lane and spreads it over the whole lane
  // as a mask.
  const __m128i opposite = _mm_shuffle_epi32(_mm_srai_epi32(signs, 31), _MM_SHUFFLE(3, 3, 1, 1));
  const __m128i one = _mm_set1_epi64x(1);
  __m128i bits = _mm_castpd_si128(sum);
  // When rounding went away from zero, one is taken off the bit pattern, which steps the magnitude
  // down one ulp and truncates.
  bits = _mm_sub_epi64(bits, _mm_and_si128(_mm_and_si128(opposite, inexact), one));
  // Forcing the last bit to 1 when inexact gives round-to-odd. Double's spare bits then make the
  // later rounding to float equal one rounding of the exact sum.
  bits = _mm_or_si128(bits, _mm_and_si128(inexact, one));
  return _mm_castsi128_pd(bits);
}

// natural_log on two lanes, for positive finite inputs: the same operations in the same order, the
// three branches computed side by side and chosen per lane. With k = 0 the branch forms that drop
// k give the same bits as these, as x - y = -(y - x) in every rounding to nearest.
inline __m128d log_lanes(__m128d x) {
  // Inputs are widened floats, so they are never subnormal doubles, and the high word gives the
  // exponent directly.
  const __m128d ln2_hi = _mm_set1_pd(6.93147180369123816490e-01), ln2_lo = _mm_set1_pd(1.90821492927058770002e-10);
  const __m128i hi_words = _mm_shuffle_epi32(_mm_castpd_si128(x), _MM_SHUFFLE(3, 1, 3, 1));
  const __m128i hx0 = _mm_and_si128(hi_words, _mm_set1_epi32(0x000fffff));
  // i is 0x100000 when adding 0x95f64 to the significand bits carries. Then xr gets exponent field
  // 0x3fe instead of 0x3ff, and k grows by one. For example, 0.75 keeps k = 0 with xr = 0.75.
  const __m128i i = _mm_and_si128(_mm_add_epi32(hx0, _mm_set1_epi32(0x95f64)), _mm_set1_epi32(0x100000));
  const __m128i k =
      _mm_add_epi32(_mm_sub_epi32(_mm_srli_epi32(hi_words, 20), _mm_set1_epi32(1023)), _mm_srli_epi32(i, 20));
  const __m128i new_hi = _mm_or_si128(hx0, _mm_xor_si128(i, _mm_set1_epi32(0x3ff00000)));
  const __m128i low = _mm_and_si128(_mm_castpd_si128(x), _mm_set_epi32(0, -1, 0, -1));
  const __m128d xr = _mm_castsi128_pd(_mm_or_si128(low, _mm_unpacklo_epi32(_mm_setzero_si128(), new_hi)));
  const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5);
  // f = xr - 1 is exact. For x = 1.0, k = 0 and f = 0, which picks the small branch and returns 0.
  const __m128d f = _mm_sub_pd(xr, one);
  const __m128d dk = _mm_cvtepi32_pd(k);
  // The polynomial in s is evaluated in every lane, even the ones the small branch later
  // overrides.
  const __m128d s = _mm_div_pd(f, _mm_add_pd(_mm_set1_pd(2.0), f));
  const __m128d z = _mm_mul_pd(s, s);
  const __m128d w = _mm_mul_pd(z, z);
  const auto c = [](double v) { return _mm_set1_pd(v); };
  const __m128d t1 = _mm_mul_pd(
      w,
      _mm_add_pd(c(3.999999999940941908e-01),
                 _mm_mul_pd(w, _mm_add_pd(c(2.222219843214978396e-01), _mm_mul_pd(w, c(1.531383769920937332e-01))))));
  const __m128d t2 = _mm_mul_pd(
      z, _mm_add_pd(c(6.666666666666735130e-01),
                    _mm_mul_pd(w, _mm_add_pd(c(2.857142874366239149e-01),
                                             _mm_mul_pd(w, _mm_add_pd(c(1.818357216161805012e-01),
                                                                      _mm_mul_pd(w, c(1.479819860511658591e-01))))))));
  const __m128d R = _mm_add_pd(t2, t1);
  const __m128d dk_lo = _mm_mul_pd(dk, ln2_lo);
  // |f| < 2^-20
  const __m128d r_small = _mm_mul_pd(_mm_mul_pd(f, f), _mm_sub_pd(half, _mm_mul_pd(c(0.33333333333333333), f)));
  // With f = 0 this gives dk x ln2_hi + dk x ln2_lo, and +0 when k = 0.
  const __m128d a_small = _mm_sub_pd(r_small, dk_lo);
  const __m128d hfsq = _mm_mul_pd(_mm_mul_pd(half, f), f);
  const __m128d a_wide = _mm_sub_pd(hfsq, _mm_add_pd(_mm_mul_pd(s, _mm_add_pd(hfsq, R)), dk_lo));
  const __m128d a_narrow = _mm_sub_pd(_mm_mul_pd(s, _mm_sub_pd(f, R)), dk_lo);
  // These are the scalar code's tests on the significand bits: small picks the f x f series, and
  // otherwise wide picks the hfsq form.
  const __m128i small32 = _mm_cmplt_epi32(
      _mm_and_si128(_mm_add_epi32(hx0, _mm_set1_epi32(2)), _mm_set1_epi32(0x000fffff)), _mm_set1_epi32(3));
  const __m128i wide32 = _mm_cmpgt_epi32(
      _mm_or_si128(_mm_sub_epi32(hx0, _mm_set1_epi32(0x6147a)), _mm_sub_epi32(_mm_set1_epi32(0x6b851), hx0)),
      _mm_setzero_si128());
  // Each 32-bit mask is copied into both halves of its 64-bit lane to make a double select mask.
  const __m128d small = _mm_castsi128_pd(_mm_unpacklo_epi32(small32, small32));
  const __m128d wide = _mm_castsi128_pd(_mm_unpacklo_epi32(wide32, wide32));
  __m128d a = _mm_or_pd(_mm_and_pd(wide, a_wide), _mm_andnot_pd(wide, a_narrow));
  a = _mm_or_pd(_mm_and_pd(small, a_small), _mm_andnot_pd(small, a));
  // All branches share this last step, dk x ln2_hi - (a - f).
  return _mm_sub_pd(_mm_mul_pd(dk, ln2_hi), _mm_sub_pd(a, f));
}

// Logarithms of four sums: the vector copy for positive finite lanes, natural_log for the rest.
inline __m128 log4(__m128 acc) {
  // Floats widen exactly into two pairs of doubles: lanes 0-1 in lo and 2-3 in hi, in the order
  // the mask bits and x[l] use.
  const __m128d lo = _mm_cvtps_pd(acc), hi = _mm_cvtps_pd(_mm_movehl_ps(acc, acc));
  __m128d ylo = log_lanes(lo), yhi = log_lanes(hi);
  // Zero, negative, infinite and NaN lanes fail this test, and their vector results are thrown
  // away.
  const __m128 positive =
      _mm_and_ps(_mm_cmpgt_ps(acc, _mm_setzero_ps()), _mm_cmplt_ps(acc, _mm_set1_ps(__builtin_inff())));
  // The scalar path runs only when some lane fails, so a frame of positive sums never leaves the
  // registers.
  if (_mm_movemask_ps(positive) != 0xf) {
    alignas(16) double y[4], x[4];
    _mm_store_pd(y, ylo);
    _mm_store_pd(y + 2, yhi);
    _mm_store_pd(x, lo);
    _mm_store_pd(x + 2, hi);
    const int mask = _mm_movemask_ps(positive);
    for (int l = 0; l < 4; ++l)
      if ((mask & (1 << l)) == 0) y[l] = natural_log(x[l]);
    ylo = _mm_load_pd(y);
    yhi = _mm_load_pd(y + 2);
  }
  return _mm_movelh_ps(_mm_cvtpd_ps(ylo), _mm_cvtpd_ps(yhi));
}

// Here W = 4, so each step covers 8 channels and each magnitudes call covers 2 bins.
struct Sse2Lanes {
  using I = __m128i;
  static constexpr std::uint32_t width = 4;
  static constexpr int double_width = 2;

  static I zero() { return _mm_setzero_si128(); }
  static I broadcast(std::int32_t v) { return _mm_set1_epi32(v); }
  static I load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static I load_bias(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static I add(I a, I b) { return _mm_add_epi32(a, b); }
  static I madd(I x, I w) { return _mm_madd_epi16(x, w); }

  static void magnitudes(const float* re, const float* im, float* m) {
    const __m128d r = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(re))));
    const __m128d i = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(im))));
    const __m128 v = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(m), _mm_castps_si128(v));
  }

  // Channels 0-3 in lo, 4-7 in hi.
  static void store_requantized(std::int16_t* out, I lo, I hi, const float* mult, float lower, float upper) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), requantize4x2(lo, hi, mult, lower, upper));
  }
  // unpacklo puts channels 0-3 of the two taps side by side, so madd with the pair weights at w
  // gives one sum per channel. Channels 4-7 use w + 8.
  static void depthwise_taps(I x0, I x1, const std::int16_t* w, I& lo, I& hi) {
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), load(w)));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), load(w + 8)));
  }
  // Lanes are already in channel order here, so the bias is added as it is loaded.
  static void depthwise_store(std::int16_t* out, I lo, I hi, const std::int32_t* bias, const float* mult, float lower,
                              float upper) {
    store_requantized(out, _mm_add_epi32(lo, load_bias(bias)), _mm_add_epi32(hi, load_bias(bias + 4)), mult, lower,
                      upper);
  }
};

}  // namespace

void magnitude_sse2(const float* re, const float* im, float* spectrum, int frame) {
  magnitude_lanes<Sse2Lanes>(re, im, spectrum, frame);
}
void stem_conv_sse2(const Conv3Args& a) { stem_conv_lanes<Sse2Lanes>(a); }
void depthwise_sse2(const Conv3Args& a) { depthwise_lanes<Sse2Lanes>(a); }
void pointwise_sse2(const PointwiseArgs& a) { pointwise_lanes<Sse2Lanes>(a); }

// Each band sums length[b] bins from first[b], with weights from offset[b]. Frames are contiguous
// in a bin row, so four frames go per step, and 96 / 4 leaves no tail.
void mel_log_sse2(const MelArgs& a) {
  for (int b = 0; b < kBands; ++b) {
    const float* w = a.weights + a.offset[b];
    const float* s = a.spectrum + a.first[b] * kFrames;
    for (int t = 0; t < kFrames; t += 4) {
      const __m128 bias = _mm_set1_ps(a.bias[b]);
      // The accumulator starts at the band's bias. It is held as a float value widened to double.
      __m128d lo = _mm_cvtps_pd(bias), hi = lo;
      for (int j = 0; j < a.length[b]; ++j) {
        const __m128 x = _mm_loadu_ps(s + j * kFrames + t);
        const __m128d wj = _mm_set1_pd(w[j]);
        // A float times a float is exact in double. With sum_to_odd and the narrowing, each step
        // becomes float(x x w + acc) rounded once, the same bits as a hardware fused multiply-add.
        lo = _mm_cvtps_pd(_mm_cvtpd_ps(sum_to_odd(_mm_mul_pd(_mm_cvtps_pd(x), wj), lo)));
        hi = _mm_cvtps_pd(_mm_cvtpd_ps(sum_to_odd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), wj), hi)));
      }
      // log_mel keeps the unquantized logarithm, and the patch gets the scaled, clamped and
      // rounded value.
      const __m128 y = log4(_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
      _mm_storeu_ps(a.log_mel + b * kFrames + t, y);
      __m128 v = _mm_mul_ps(y, _mm_set1_ps(a.inverse_scale));
      v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN becomes 0
      v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(a.lower)), _mm_set1_ps(a.upper));
      alignas(16) std::int32_t q[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_cvtps_epi32(v));
      // The patch has a zero border, so frame t goes to row t + 1 and band b to column b + 1 of a
      // 66-wide row.
      for (int l = 0; l < 4; ++l) a.patch[(t + l + 1) * kPatchStride + b + 1] = static_cast<std::int16_t>(q[l]);
    }
  }
}

}  // namespace pimlet::yamnet
