// Lane bodies of the SSE2 and AVX2 network stages, written once over a lanes policy L that each
// build defines: W 32-bit lanes per integer register (2W channels per step) and DW doubles per
// float register. Integer sums are exact in any order; the float steps are the scalar build's, lane
// by lane. Include only from a build's own source file, after its target options: the anonymous
// namespace gives each build its own copy compiled for its own instruction set.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/yamnet/network_kernels.h"

namespace pimlet::yamnet {
namespace {

// sqrt(r² + i²) in double, rounded once to float.
inline float one_magnitude(float re, float im) {
  // Each float squares exactly in double, since 24-bit significands give products of at most 48
  // bits, so only the add and the sqrt round in double before the single rounding to float.
  const __m128d r = _mm_set_sd(re), i = _mm_set_sd(im);
  return _mm_cvtss_f32(_mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i)))));
}

template <class L>
void magnitude_lanes(const float* re, const float* im, float* spectrum, int frame) {
  // W is the number of bins per L::magnitudes call: 2 for SSE2 and 4 for AVX2.
  constexpr int w = L::double_width;
  const auto sq = [](float v) { return static_cast<double>(v) * v; };
  // DC comes from re[0] alone, and the Nyquist bin at the end from im[0] alone. Each is the sqrt
  // of one exact square, so it lands on |value|.
  spectrum[frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(re[0])))));
  // Aligned to 16 because the AVX2 magnitudes writes m with an aligned 128-bit store.
  alignas(16) float m[w];
  int j = 1;
  // Bins 1 to 255 go in groups of W, and the rest go one at a time. With W = 2 the groups end at
  // 253-254, leaving 255. With W = 4 they end at 249-252, leaving 253 to 255.
  for (; j + w <= 256; j += w) {
    L::magnitudes(re + j, im + j, m);
    // The spectrum is bin-major with 96 frames per bin, so one frame's bins are written kFrames
    // apart.
    for (int l = 0; l < w; ++l) spectrum[(j + l) * kFrames + frame] = m[l];
  }
  // These bins go through the same one-lane double path, so the leftover bins round exactly as the
  // grouped ones do.
  for (; j < 256; ++j) spectrum[j * kFrames + frame] = one_magnitude(re[j], im[j]);
  spectrum[256 * kFrames + frame] = static_cast<float>(_mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(sq(im[0])))));
}

// Reads two neighbouring int16 values as one int32 via memcpy, with no aliasing cast. On x86 p[0]
// is the low half, so a broadcast of it meets madd's pair layout.
inline std::int32_t pair_bits(const std::int16_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The stem has one input channel. Its nine taps go in five pairs, and the pair p = 4 has only tap
// 8, with 0 in the high half.
template <class L>
void stem_conv_lanes(const Conv3Args& a) {
  constexpr std::uint32_t step = 2 * L::width;
  const std::uint32_t C = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      // This is the top-left pixel of the window. For example, with stride 2, row_width 10, r = 1
      // and c = 3, base is (3 + 10) x 2 + start = 26 + start.
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      typename L::I x[5];
      for (std::uint32_t p = 0; p < 5; ++p) {
        const std::uint32_t t0 = 2 * p, t1 = 2 * p + 1;
        // Tap t sits at row t / 3 and column t % 3 of the window. The uint16 casts keep sign bits
        // out of the packed pair.
        const auto v0 = static_cast<std::uint16_t>(a.input[base + (t0 / 3) * a.row_width + t0 % 3]);
        const std::uint32_t v1 =
            t1 < 9 ? static_cast<std::uint16_t>(a.input[base + (t1 / 3) * a.row_width + t1 % 3]) : 0u;
        x[p] = L::broadcast(static_cast<std::int32_t>(v0 | (v1 << 16)));
      }
      // Output pixels lie out_row_stride apart per row, starting at out_offset, with C interleaved
      // channels each. This lets a layer write into a padded buffer.
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += step) {
        // Channels go 2W at a time: lo holds the first W and hi the next W. The bias seeds both.
        typename L::I lo = L::load_bias(a.bias + k), hi = L::load_bias(a.bias + k + L::width);
        for (std::uint32_t p = 0; p < 5; ++p) {
          // Per pair of taps, each channel's two taps sit next to each other, so one madd gives
          // tap0 x v0 + tap1 x v1 per lane. The hi channels start step elements on.
          const std::int16_t* w = a.taps + (std::size_t{p} * C + k) * 2;
          lo = L::add(lo, L::madd(x[p], L::load(w)));
          hi = L::add(hi, L::madd(x[p], L::load(w + step)));
        }
        L::store_requantized(out + k, lo, hi, a.multipliers + k, a.lower, a.upper);
      }
    }
}

// Depthwise: each channel meets only its own values at the nine window pixels, so px holds the
// nine pixel base pointers.
template <class L>
void depthwise_lanes(const Conv3Args& a) {
  constexpr std::uint32_t step = 2 * L::width;
  const std::uint32_t C = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      const std::int16_t* px[9];
      for (std::uint32_t t = 0; t < 9; ++t) px[t] = a.input + (std::size_t{base} + (t / 3) * a.row_width + t % 3) * C;
      std::int16_t* out = a.output + (std::size_t{r} * a.out_row_stride + a.out_offset + c) * C;
      for (std::uint32_t k = 0; k < C; k += step) {
        // These start at zero, and depthwise_store adds the bias, because the AVX2 unpacks leave
        // channels out of order and the bias must be laid out to match.
        typename L::I lo = L::zero(), hi = L::zero();
        for (std::uint32_t p = 0; p < 5; ++p) {
          const typename L::I x0 = L::load(px[2 * p] + k);
          // The fifth pair has no second tap, so zeros pair with tap 8.
          const typename L::I x1 = p < 4 ? L::load(px[2 * p + 1] + k) : L::zero();
          L::depthwise_taps(x0, x1, a.taps + (std::size_t{p} * C + k) * 2, lo, hi);
        }
        L::depthwise_store(out + k, lo, hi, a.bias + k, a.multipliers + k, a.lower, a.upper);
      }
    }
}

// Blocks of 16 outputs, 2W at a time, over six pixels at a time and then single pixels.
template <class L>
void pointwise_lanes(const PointwiseArgs& a) {
  // The input channels are taken in pairs, so K is read two at a time and halved in the weight
  // offsets.
  constexpr std::uint32_t step = 2 * L::width;
  const std::uint32_t K = a.in_channels;
  for (std::uint32_t ob = 0; ob < a.out_channels; ob += 16) {
    // Each block of 16 outputs holds K/2 rows of 32 weights. For example, with K = 64 and ob = 32,
    // the block starts at 2 x 32 x 32 = 2048.
    const std::int16_t* wb = a.weights + std::size_t{ob / 16} * (K / 2) * 32;
    // SSE2 makes two passes, at half 0 and 8. AVX2 covers the 16 outputs in one pass.
    for (std::uint32_t half = 0; half < 16; half += step) {
      const std::uint32_t o = ob + half;
      const typename L::I b_lo = L::load_bias(a.bias + o), b_hi = L::load_bias(a.bias + o + L::width);
      std::uint32_t p = 0;
      // Six pixels share each weight load w0 and w1, with one accumulator pair per pixel.
      for (; p + 6 <= a.pixels; p += 6) {
        typename L::I lo[6], hi[6];
        for (std::size_t i = 0; i < 6; ++i) lo[i] = b_lo, hi[i] = b_hi;
        const std::int16_t* x = a.input + std::size_t{p} * K;
        for (std::uint32_t k = 0; k < K; k += 2) {
          const std::int16_t* w = wb + (k / 2) * 32 + half * 2;
          const typename L::I w0 = L::load(w), w1 = L::load(w + step);
          for (std::size_t i = 0; i < 6; ++i) {
            const typename L::I xi = L::broadcast(pair_bits(x + std::size_t{i} * K + k));
            lo[i] = L::add(lo[i], L::madd(xi, w0));
            hi[i] = L::add(hi[i], L::madd(xi, w1));
          }
        }
        // Outputs go where pixel_offsets says, plus the output channel o, so any output layout can
        // be written.
        for (std::size_t i = 0; i < 6; ++i)
          L::store_requantized(a.output + a.pixel_offsets[p + i] + o, lo[i], hi[i], a.multipliers + o, a.lower,
                               a.upper);
      }
      // The last 0 to 5 pixels get the same sums one at a time.
      for (; p < a.pixels; ++p) {
        typename L::I lo = b_lo, hi = b_hi;
        const std::int16_t* x = a.input + std::size_t{p} * K;
        for (std::uint32_t k = 0; k < K; k += 2) {
          const std::int16_t* w = wb + (k / 2) * 32 + half * 2;
          const typename L::I xi = L::broadcast(pair_bits(x + k));
          lo = L::add(lo, L::madd(xi, L::load(w)));
          hi = L::add(hi, L::madd(xi, L::load(w + step)));
        }
        L::store_requantized(a.output + a.pixel_offsets[p] + o, lo, hi, a.multipliers + o, a.lower, a.upper);
      }
    }
  }
}

}  // namespace
}  // namespace pimlet::yamnet
