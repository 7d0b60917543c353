// Scalar builds of the network stages, and the logarithm every build shares.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "audio/yamnet/network_kernels.h"

namespace pimlet::yamnet {
namespace {

// Upper 32 bits of the double's bit pattern: sign, exponent and the top 20 mantissa bits.
std::uint32_t high_word(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return static_cast<std::uint32_t>(u >> 32);
}

double with_high_word(double x, std::uint32_t hi) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  // Keeps the low 32 mantissa bits and swaps in new sign, exponent and top mantissa bits.
  u = (u & 0xffffffffu) | (std::uint64_t{hi} << 32);
  std::memcpy(&x, &u, 8);
  return x;
}

// acc + s x w rounded once to float. The product of two floats is exact in double; the double sum
// can be off by its own rounding, which matters only when it lands exactly halfway between two
// floats: then the sign of the lost part decides.
float fused_step(float s, float w, float acc) {
  const double p = static_cast<double>(s) * w;
  const double sum = p + acc;
  const float f = static_cast<float>(sum);
  if (!std::isfinite(sum)) return f;
  // Two-sum error term: err is the exact value of p + acc minus the rounded double sum.
  const double bb = sum - p;
  const double err = (p - (sum - bb)) + (static_cast<double>(acc) - bb);
  const double back = f;
  // An exact double sum, or one that already is a float, leaves no doubt about f.
  if (err == 0 || back == sum) return f;
  // g is the float neighbor of f on the side where sum lies, so f and g bracket the double sum.
  const float g =
      std::nextafter(f, sum > back ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
  // Only a double sum exactly midway between f and g is ambiguous. There the sign of err shows
  // which float the exact value is closer to.
  if ((back + static_cast<double>(g)) * 0.5 != sum) return f;
  const float lower = f < g ? f : g, upper = f < g ? g : f;
  return err > 0 ? upper : lower;
}

}  // namespace

void mel_finish(const MelArgs& a, int band, int frame, float acc) {
  // The unquantized log value is kept in log_mel at band * kFrames + frame.
  const float y = static_cast<float>(natural_log(acc));
  a.log_mel[band * kFrames + frame] = y;
  float v = y * a.inverse_scale;
  // NaN is mapped to 0 before clamping, since comparisons with NaN would let it pass through.
  if (std::isnan(v)) v = 0.0f;
  v = v < a.lower ? a.lower : v;
  v = v > a.upper ? a.upper : v;
  // Writes into the padded patch: frame + 1 and band + 1 skip a one-pixel border. Example: frame
  // 0, band 0 lands at kPatchStride + 1.
  a.patch[(frame + 1) * kPatchStride + band + 1] = static_cast<std::int16_t>(std::nearbyint(v));
}

double natural_log(double x) {
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01, Lg3 = 2.857142874366239149e-01,
                   Lg4 = 2.222219843214978396e-01, Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  std::int32_t hx = static_cast<std::int32_t>(high_word(x));
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  std::int32_t k = 0;
  // Subnormal inputs are scaled by 2^54 so they become normal, and k is lowered by 54 to
  // compensate.
  if (hx < 0x00100000) {  // below the smallest normal double, zero, or negative
    if ((bits & 0x7fffffffffffffffull) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;
    x *= 0x1p54;
    hx = static_cast<std::int32_t>(high_word(x));
  }
  // Infinity and NaN: x + x returns infinity as itself and passes NaN on.
  if (hx >= 0x7ff00000) return x + x;
  // The unbiased exponent goes into k, leaving only the 20 high mantissa bits in hx.
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  const std::int32_t i = (hx + 0x95f64) & 0x100000;
  x = with_high_word(x, static_cast<std::uint32_t>(hx | (i ^ 0x3ff00000)));  // x or x/2 in [sqrt(2)/2, sqrt(2))
  k += i >> 20;
  const double f = x - 1.0;
  const double dk = k;
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0.0) return k == 0 ? 0.0 : dk * ln2_hi + dk * ln2_lo;
    const double R = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - R : dk * ln2_hi - ((R - dk * ln2_lo) - f);
  }
  // With s = f / (2 + f), log(1 + f) = log(1 + s) - log(1 - s). The Lg polynomial in z = s^2
  // carries the terms beyond 2s.
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const std::int32_t i1 = hx - 0x6147a;
  const std::int32_t j = 0x6b851 - hx;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double R = t2 + t1;
  if ((i1 | j) > 0) {
    const double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + R)) : dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
  }
  return k == 0 ? f - s * (f - R) : dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}

void magnitude_scalar(const float* re, const float* im, float* spectrum, int frame) {
  const auto sq = [](float v) { return static_cast<double>(v) * v; };
  // In the packed real FFT, re[0] is the DC bin and im[0] the bin at 256, so both are taken as
  // absolute values.
  spectrum[frame] = static_cast<float>(std::sqrt(sq(re[0])));
  // Squares are summed in double before the square root. The result is stored bin-major, one row
  // of kFrames per bin.
  for (int j = 1; j < 256; ++j) spectrum[j * kFrames + frame] = static_cast<float>(std::sqrt(sq(re[j]) + sq(im[j])));
  spectrum[256 * kFrames + frame] = static_cast<float>(std::sqrt(sq(im[0])));
}

void mel_log_scalar(const MelArgs& a) {
  for (int b = 0; b < kBands; ++b) {
    // Each band covers only its length[b] nonzero bins, starting at bin first[b]. Its weights
    // start at offset[b] in the packed weight array.
    const float* w = a.weights + a.offset[b];
    const float* s = a.spectrum + a.first[b] * kFrames;
    for (int t = 0; t < kFrames; ++t) {
      float acc = a.bias[b];
      // Accumulates from the bias in bin order, rounding once to float at each step.
      for (int j = 0; j < a.length[b]; ++j) acc = fused_step(s[j * kFrames + t], w[j], acc);
      mel_finish(a, b, t, acc);
    }
  }
}

void stem_conv_scalar(const Conv3Args& a) {
  const std::uint32_t c_out = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      // Top-left input position of the window. Both column and row steps scale by stride, and
      // start offsets into the padded plane. Example: stride 2, r = 1, c = 3 gives (3 + row_width)
      // * 2 + start.
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      for (std::uint32_t k = 0; k < c_out; ++k) {
        std::int32_t acc = a.bias[k];
        for (std::uint32_t t = 0; t < 9; ++t)
          acc += a.taps[((t / 2) * c_out + k) * 2 + t % 2] * a.input[base + (t / 3) * a.row_width + t % 3];
        a.output[(r * a.out_row_stride + a.out_offset + c) * c_out + k] =
            requantize(acc, a.multipliers[k], a.lower, a.upper);
      }
    }
}

void depthwise_scalar(const Conv3Args& a) {
  const std::uint32_t ch = a.channels;
  for (std::uint32_t r = 0; r < a.out_height; ++r)
    for (std::uint32_t c = 0; c < a.out_width; ++c) {
      const std::uint32_t base = (c + r * a.row_width) * a.stride + a.start;
      for (std::uint32_t k = 0; k < ch; ++k) {
        std::int32_t acc = a.bias[k];
        for (std::uint32_t t = 0; t < 9; ++t)
          acc += a.taps[((t / 2) * ch + k) * 2 + t % 2] *
                 a.input[(std::size_t{base} + (t / 3) * a.row_width + t % 3) * ch + k];
        a.output[(std::size_t{r} * a.out_row_stride + a.out_offset + c) * ch + k] =
            requantize(acc, a.multipliers[k], a.lower, a.upper);
      }
    }
}

void pointwise_scalar(const PointwiseArgs& a) {
  const std::uint32_t K = a.in_channels;
  for (std::uint32_t p = 0; p < a.pixels; ++p) {
    const std::uint32_t row = p / a.out_width, col = p % a.out_width;
    // Input pixels are contiguous and unpadded. The output is placed with out_row_stride and
    // out_offset, which can add a border.
    const std::int16_t* x = a.input + std::size_t{p} * K;
    std::int16_t* out =
        a.output + (std::size_t{a.out_offset} + std::size_t{a.out_row_stride} * row + col) * a.out_channels;
    for (std::uint32_t o = 0; o < a.out_channels; ++o) {
      // Weights come in blocks of 16 output channels. Each block holds K / 2 rows of 32: input
      // pair k / 2, output o % 16, then k % 2. This layout needs an even K.
      const std::int16_t* w = a.weights + std::size_t{o / 16} * (K / 2) * 32 + (o % 16) * 2;
      std::int32_t acc = a.bias[o];
      for (std::uint32_t k = 0; k < K; ++k) acc += w[(k / 2) * 32 + k % 2] * x[k];
      out[o] = requantize(acc, a.multipliers[o], a.lower, a.upper);
    }
  }
}

}  // namespace pimlet::yamnet
