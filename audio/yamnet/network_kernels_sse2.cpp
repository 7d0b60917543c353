// SSE2 builds of the network stages. Integer sums are exact in any order; the float steps are the
// scalar build's, lane by lane.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "audio/yamnet/network_kernels.h"

namespace pimlet::yamnet {
namespace {

inline __m128i requantize4x2(__m128i lo, __m128i hi, const float* mult, float lower, float upper) {
  const __m128 vl = _mm_set1_ps(lower), vu = _mm_set1_ps(upper);
  __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(lo), _mm_loadu_ps(mult));
  __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(hi), _mm_loadu_ps(mult + 4));
  a = _mm_min_ps(_mm_max_ps(a, vl), vu);
  b = _mm_min_ps(_mm_max_ps(b, vl), vu);
  return _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
}

inline __m128i load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i pair_of(const std::int16_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_set1_epi32(v);
}

// acc + p rounded to double by round-to-odd, so that one more rounding to float is exact: the
// truncated sum with its last bit set whenever anything was lost.
inline __m128d sum_to_odd(__m128d p, __m128d acc) {
  const __m128d sum = _mm_add_pd(p, acc);
  const __m128d bb = _mm_sub_pd(sum, p);
  const __m128d err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(sum, bb)), _mm_sub_pd(acc, bb));
  const __m128d zero = _mm_setzero_pd();
  const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(sum, sum), zero);
  const __m128i inexact = _mm_castpd_si128(_mm_and_pd(_mm_cmpneq_pd(err, zero), finite));
  // Opposite signs: the exact value lies below the sum in magnitude, so truncation steps down.
  const __m128i signs = _mm_xor_si128(_mm_castpd_si128(err), _mm_castpd_si128(sum));
  const __m128i opposite = _mm_shuffle_epi32(_mm_srai_epi32(signs, 31), _MM_SHUFFLE(3, 3, 1, 1));
  const __m128i one = _mm_set1_epi64x(1);
  __m128i bits = _mm_castpd_si128(sum);
  bits = _mm_sub_epi64(bits, _mm_and_si128(_mm_and_si128(opposite, inexact), one));
  bits = _mm_or_si128(bits, _mm_and_si128(inexact, one));
  return _mm_castsi128_pd(bits);
}

}  // namespace

void magnitude_sse2(const float* re, const float* im, float* spectrum, int frame) {
  const auto sq = [](float v) { return static_cast<double>(v) * v; };
  spectrum[frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(re[0])))));
  for (int j = 1; j < 255; j += 2) {
    const __m128d r = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(re + j))));
    const __m128d i = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(im + j))));
    const __m128 m = _mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i))));
    spectrum[j * kFrames + frame] = _mm_cvtss_f32(m);
    spectrum[(j + 1) * kFrames + frame] = _mm_cvtss_f32(_mm_shuffle_ps(m, m, 1));
  }
  const __m128d r = _mm_set_sd(re[255]), i = _mm_set_sd(im[255]);
  spectrum[255 * kFrames + frame] = _mm_cvtss_f32(_mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i)))));
  spectrum[256 * kFrames + frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(im[0])))));
}

void mel_log_sse2(const MelArgs& a) {
  alignas(16) float acc[4];
  for (int b = 0; b < kBands; ++b) {
    const float* w = a.weights + a.offset[b];
    const float* s = a.spectrum + a.first[b] * kFrames;
    for (int t = 0; t < kFrames; t += 4) {
      const __m128 bias = _mm_set1_ps(a.bias[b]);
      __m128d lo = _mm_cvtps_pd(bias), hi = lo;
      for (int j = 0; j < a.length[b]; ++j) {
        const __m128 x = _mm_loadu_ps(s + j * kFrames + t);
        const __m128d wj = _mm_set1_pd(w[j]);
        lo = _mm_cvtps_pd(_mm_cvtpd_ps(sum_to_odd(_mm_mul_pd(_mm_cvtps_pd(x), wj), lo)));
        hi = _mm_cvtps_pd(_mm_cvtpd_ps(sum_to_odd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), wj), hi)));
      }
      _mm_store_ps(acc, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
      for (int l = 0; l < 4; ++l) mel_finish(a, b, t + l, acc[l]);
    }
  }
}

void stem_conv_sse2(const Conv3Args& a) {
  const std::uint32_t C = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      __m128i x[5];
      for (std::uint32_t p = 0; p < 5; ++p) {
        const std::uint32_t t0 = 2 * p, t1 = 2 * p + 1;
        const auto v0 = static_cast<std::uint16_t>(a.input[base + (t0 / 3) * a.row_width + t0 % 3]);
        const std::uint32_t v1 = t1 < 9 ? static_cast<std::uint16_t>(a.input[base + (t1 / 3) * a.row_width + t1 % 3]) : 0u;
        x[p] = _mm_set1_epi32(static_cast<std::int32_t>(v0 | (v1 << 16)));
      }
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += 8) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + k));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + k + 4));
        for (std::uint32_t p = 0; p < 5; ++p) {
          const std::int16_t* w = a.taps + (std::size_t{p} * C + k) * 2;
          lo = _mm_add_epi32(lo, _mm_madd_epi16(x[p], load(w)));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(x[p], load(w + 8)));
        }
        store(out + k, requantize4x2(lo, hi, a.multipliers + k, a.lower, a.upper));
      }
    }
}

void depthwise_sse2(const Conv3Args& a) {
  const std::uint32_t C = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      const std::int16_t* px[9];
      for (std::uint32_t t = 0; t < 9; ++t) px[t] = a.input + (std::size_t{base} + (t / 3) * a.row_width + t % 3) * C;
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += 8) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + k));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + k + 4));
        for (std::uint32_t p = 0; p < 5; ++p) {
          const __m128i x0 = load(px[2 * p] + k);
          const __m128i x1 = p < 4 ? load(px[2 * p + 1] + k) : _mm_setzero_si128();
          const std::int16_t* w = a.taps + (std::size_t{p} * C + k) * 2;
          lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), load(w)));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), load(w + 8)));
        }
        store(out + k, requantize4x2(lo, hi, a.multipliers + k, a.lower, a.upper));
      }
    }
}

void pointwise_sse2(const PointwiseArgs& a) {
  const std::uint32_t K = a.in_channels;
  for (std::uint32_t ob = 0; ob < a.out_channels; ob += 16) {
    const std::int16_t* wb = a.weights + std::size_t{ob / 16} * (K / 2) * 32;
    for (std::uint32_t half = 0; half < 16; half += 8) {
      const std::uint32_t o = ob + half;
      const __m128i b_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + o));
      const __m128i b_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bias + o + 4));
      std::uint32_t p = 0;
      for (; p + 6 <= a.pixels; p += 6) {
        __m128i lo[6], hi[6];
        for (std::size_t i = 0; i < 6; ++i) lo[i] = b_lo, hi[i] = b_hi;
        const std::int16_t* x = a.input + std::size_t{p} * K;
        for (std::uint32_t k = 0; k < K; k += 2) {
          const std::int16_t* w = wb + (k / 2) * 32 + half * 2;
          const __m128i w0 = load(w), w1 = load(w + 8);
          for (std::size_t i = 0; i < 6; ++i) {
            const __m128i xi = pair_of(x + std::size_t{i} * K + k);
            lo[i] = _mm_add_epi32(lo[i], _mm_madd_epi16(xi, w0));
            hi[i] = _mm_add_epi32(hi[i], _mm_madd_epi16(xi, w1));
          }
        }
        for (std::size_t i = 0; i < 6; ++i)
          store(a.output + a.pixel_offsets[p + i] + o, requantize4x2(lo[i], hi[i], a.multipliers + o, a.lower, a.upper));
      }
      for (; p < a.pixels; ++p) {
        __m128i lo = b_lo, hi = b_hi;
        const std::int16_t* x = a.input + std::size_t{p} * K;
        for (std::uint32_t k = 0; k < K; k += 2) {
          const std::int16_t* w = wb + (k / 2) * 32 + half * 2;
          const __m128i xi = pair_of(x + k);
          lo = _mm_add_epi32(lo, _mm_madd_epi16(xi, load(w)));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(xi, load(w + 8)));
        }
        store(a.output + a.pixel_offsets[p] + o, requantize4x2(lo, hi, a.multipliers + o, a.lower, a.upper));
      }
    }
  }
}

}  // namespace pimlet::yamnet
