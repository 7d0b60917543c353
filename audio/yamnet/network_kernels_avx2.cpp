// AVX2 builds of the network stages (no FMA here): 16 channels per step. Reached only through the
// SIMD level, so only on a processor with usable AVX2.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "audio/yamnet/network_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pimlet::yamnet {
namespace {

inline __m256i load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i load32(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

inline __m256i quantize8(__m256i acc, __m256 mult, __m256 lower, __m256 upper) {
  const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(acc), mult);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, lower), upper));
}

// Two vectors of 8 int32 in channel order into 16 int16 in channel order.
inline void store16(std::int16_t* out, __m256i a, __m256i b) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
}

inline __m256i pair_of(const std::int16_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

}  // namespace

void magnitude_avx2(const float* re, const float* im, float* spectrum, int frame) {
  const auto sq = [](float v) { return static_cast<double>(v) * v; };
  spectrum[frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(re[0])))));
  alignas(16) float m[4];
  int j = 1;
  for (; j + 4 <= 256; j += 4) {
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(re + j));
    const __m256d i = _mm256_cvtps_pd(_mm_loadu_ps(im + j));
    _mm_store_ps(m, _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i)))));
    for (int l = 0; l < 4; ++l) spectrum[(j + l) * kFrames + frame] = m[l];
  }
  for (; j < 256; ++j) {
    const __m128d r = _mm_set_sd(re[j]), i = _mm_set_sd(im[j]);
    spectrum[j * kFrames + frame] =
        _mm_cvtss_f32(_mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i)))));
  }
  spectrum[256 * kFrames + frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(im[0])))));
}

void stem_conv_avx2(const Conv3Args& a) {
  const std::uint32_t C = a.channels;
  const __m256 lower = _mm256_set1_ps(a.lower), upper = _mm256_set1_ps(a.upper);
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      __m256i x[5];
      for (std::uint32_t p = 0; p < 5; ++p) {
        const std::uint32_t t0 = 2 * p, t1 = 2 * p + 1;
        const auto v0 = static_cast<std::uint16_t>(a.input[base + (t0 / 3) * a.row_width + t0 % 3]);
        const std::uint32_t v1 =
            t1 < 9 ? static_cast<std::uint16_t>(a.input[base + (t1 / 3) * a.row_width + t1 % 3]) : 0u;
        x[p] = _mm256_set1_epi32(static_cast<std::int32_t>(v0 | (v1 << 16)));
      }
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += 16) {
        __m256i lo = load32(a.bias + k), hi = load32(a.bias + k + 8);
        for (std::uint32_t p = 0; p < 5; ++p) {
          const std::int16_t* w = a.taps + (std::size_t{p} * C + k) * 2;
          lo = _mm256_add_epi32(lo, _mm256_madd_epi16(x[p], load(w)));
          hi = _mm256_add_epi32(hi, _mm256_madd_epi16(x[p], load(w + 16)));
        }
        store16(out + k, quantize8(lo, _mm256_loadu_ps(a.multipliers + k), lower, upper),
                quantize8(hi, _mm256_loadu_ps(a.multipliers + k + 8), lower, upper));
      }
    }
}

void depthwise_avx2(const Conv3Args& a) {
  const std::uint32_t C = a.channels;
  const __m256 lower = _mm256_set1_ps(a.lower), upper = _mm256_set1_ps(a.upper);
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      const std::int16_t* px[9];
      for (std::uint32_t t = 0; t < 9; ++t) px[t] = a.input + (std::size_t{base} + (t / 3) * a.row_width + t % 3) * C;
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += 16) {
        // The in-lane unpacks give channels 0-3 and 8-11 in one vector, 4-7 and 12-15 in the other.
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (std::uint32_t p = 0; p < 5; ++p) {
          const __m256i x0 = load(px[2 * p] + k);
          const __m256i x1 = p < 4 ? load(px[2 * p + 1] + k) : _mm256_setzero_si256();
          const std::int16_t* w = a.taps + (std::size_t{p} * C + k) * 2;
          const __m256i wa = load(w), wb = load(w + 16);
          lo = _mm256_add_epi32(
              lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), _mm256_permute2x128_si256(wa, wb, 0x20)));
          hi = _mm256_add_epi32(
              hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), _mm256_permute2x128_si256(wa, wb, 0x31)));
        }
        const __m256i b0 = load32(a.bias + k), b1 = load32(a.bias + k + 8);
        lo = _mm256_add_epi32(lo, _mm256_permute2x128_si256(b0, b1, 0x20));
        hi = _mm256_add_epi32(hi, _mm256_permute2x128_si256(b0, b1, 0x31));
        const __m256 m0 = _mm256_loadu_ps(a.multipliers + k), m1 = _mm256_loadu_ps(a.multipliers + k + 8);
        const __m256i qlo = quantize8(lo, _mm256_permute2f128_ps(m0, m1, 0x20), lower, upper);
        const __m256i qhi = quantize8(hi, _mm256_permute2f128_ps(m0, m1, 0x31), lower, upper);
        // In-lane packing puts channels 0-7 in the low half and 8-15 in the high half.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packs_epi32(qlo, qhi));
      }
    }
}

void pointwise_avx2(const PointwiseArgs& a) {
  const std::uint32_t K = a.in_channels;
  const __m256 lower = _mm256_set1_ps(a.lower), upper = _mm256_set1_ps(a.upper);
  for (std::uint32_t o = 0; o < a.out_channels; o += 16) {
    const std::int16_t* wb = a.weights + std::size_t{o / 16} * (K / 2) * 32;
    const __m256i b0 = load32(a.bias + o), b1 = load32(a.bias + o + 8);
    const __m256 m0 = _mm256_loadu_ps(a.multipliers + o), m1 = _mm256_loadu_ps(a.multipliers + o + 8);
    std::uint32_t p = 0;
    for (; p + 6 <= a.pixels; p += 6) {
      __m256i lo[6], hi[6];
      for (std::size_t i = 0; i < 6; ++i) lo[i] = b0, hi[i] = b1;
      const std::int16_t* x = a.input + std::size_t{p} * K;
      for (std::uint32_t k = 0; k < K; k += 2) {
        const std::int16_t* w = wb + (k / 2) * 32;
        const __m256i w0 = load(w), w1 = load(w + 16);
        for (std::size_t i = 0; i < 6; ++i) {
          const __m256i xi = pair_of(x + std::size_t{i} * K + k);
          lo[i] = _mm256_add_epi32(lo[i], _mm256_madd_epi16(xi, w0));
          hi[i] = _mm256_add_epi32(hi[i], _mm256_madd_epi16(xi, w1));
        }
      }
      for (std::size_t i = 0; i < 6; ++i)
        store16(a.output + a.pixel_offsets[p + i] + o, quantize8(lo[i], m0, lower, upper),
                quantize8(hi[i], m1, lower, upper));
    }
    for (; p < a.pixels; ++p) {
      __m256i lo = b0, hi = b1;
      const std::int16_t* x = a.input + std::size_t{p} * K;
      for (std::uint32_t k = 0; k < K; k += 2) {
        const std::int16_t* w = wb + (k / 2) * 32;
        const __m256i xi = pair_of(x + k);
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(xi, load(w)));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(xi, load(w + 16)));
      }
      store16(a.output + a.pixel_offsets[p] + o, quantize8(lo, m0, lower, upper), quantize8(hi, m1, lower, upper));
    }
  }
}

}  // namespace pimlet::yamnet

#pragma GCC pop_options
