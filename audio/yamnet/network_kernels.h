#pragma once

// The scalar, SSE2 and AVX2 builds of each stage of the YAMNet network. Every build gives the same
// bits: integer sums are exact, float steps run in the same order, and the one fused multiply-add of
// the mel step is rounded once in every build.

#include <cstdint>

namespace pimlet::yamnet {

inline constexpr int kFrames = 96;
inline constexpr int kBands = 64;
inline constexpr int kBins = 257;
inline constexpr int kPatchStride = kBands + 2;

// Magnitudes of one transformed frame (twice the DFT, DC in re[0], Nyquist in im[0]) into column
// `frame` of the spectrum (index bin x 96 + frame), each sqrt taken in double and rounded once.
void magnitude_scalar(const float* re, const float* im, float* spectrum, int frame);
void magnitude_sse2(const float* re, const float* im, float* spectrum, int frame);
void magnitude_avx2(const float* re, const float* im, float* spectrum, int frame);

struct MelArgs {
  const float* spectrum;       // 257 x 96
  const float* weights;        // packed per band, halved
  const std::uint16_t* first;  // per band: first bin, span length, offset into weights
  const std::uint16_t* length;
  const std::uint16_t* offset;
  const float* bias;  // 64
  float inverse_scale, lower, upper;
  float* log_mel;       // 64 x 96 (band x 96 + frame): the logarithm before quantization
  std::int16_t* patch;  // 98 x 66 with a zero border
};

// Natural logarithm of a float, in double, by the fdlibm method; rounded to float by the caller.
double natural_log(double x);

// The logarithm of one band's sum, then scaled, clamped and rounded into the patch.
void mel_finish(const MelArgs& a, int band, int frame, float acc);

void mel_log_scalar(const MelArgs& a);
void mel_log_sse2(const MelArgs& a);
// Hardware fused multiply-add: only on a processor reporting AVX2 and FMA.
void mel_log_fma(const MelArgs& a);

// One 3 x 3 layer (the stem with one input channel, or a depthwise layer).
struct Conv3Args {
  const std::int16_t* input;
  std::int16_t* output;
  const std::int16_t* taps;  // pairs of taps per channel, see Model
  const std::int32_t* bias;
  const float* multipliers;
  float lower, upper;
  std::uint32_t row_width;  // input width + 2, in pixels
  std::uint32_t start;      // pixels
  std::uint32_t stride;
  std::uint32_t out_height, out_width, channels;
  std::uint32_t out_row_stride, out_offset;  // pixels
};

void stem_conv_scalar(const Conv3Args& a);
void stem_conv_sse2(const Conv3Args& a);
void stem_conv_avx2(const Conv3Args& a);
void depthwise_scalar(const Conv3Args& a);
void depthwise_sse2(const Conv3Args& a);
void depthwise_avx2(const Conv3Args& a);

// A 1 x 1 layer, or the classifier on one pixel.
struct PointwiseArgs {
  const std::int16_t* input;  // pixels x in_channels
  std::int16_t* output;
  const std::int16_t* weights;  // blocks of 16 outputs, pairs of inputs side by side
  const std::int32_t* bias;
  const float* multipliers;
  float lower, upper;
  std::uint32_t pixels, in_channels, out_channels;
  std::uint32_t out_width, out_row_stride, out_offset;  // pixels
  const std::int32_t* pixel_offsets;                    // element offset of each pixel's output
};

void pointwise_scalar(const PointwiseArgs& a);
void pointwise_sse2(const PointwiseArgs& a);
void pointwise_avx2(const PointwiseArgs& a);

// float(acc) x multiplier, clamped, rounded half to even: the requantization every build shares.
inline std::int16_t requantize(std::int32_t acc, float multiplier, float lower, float upper);

}  // namespace pimlet::yamnet

#include <cmath>

inline std::int16_t pimlet::yamnet::requantize(std::int32_t acc, float multiplier, float lower, float upper) {
  float v = static_cast<float>(acc) * multiplier;
  v = v < lower ? lower : v;
  v = v > upper ? upper : v;
  return static_cast<std::int16_t>(std::nearbyint(v));
}
