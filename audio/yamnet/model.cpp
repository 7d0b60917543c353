/*
 * Builds a quantized audio classifier from a ModelSpec and runs it on one window of samples. The
 * constructor precomputes what a run needs: trimmed mel weights, one LayerPlan per layer with
 * packed weights, per-channel multipliers and padding geometry, a mean-pool multiplier, a padded
 * classifier layer and a 256-entry logistic table. It refuses specs whose rounding sits too close
 * to a tie. classify fills waveform_, front_end turns it into patch_, and network runs the layers
 * back and forth between a_ and b_, then pools, classifies and dequantizes into scores_. Each
 * kernel is picked from simd_level() at the call.
 */
#include "audio/yamnet/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/simd_level.h"
#include "audio/yamnet/network_kernels.h"
#include "platform/cpu_features.h"

namespace pimlet::yamnet {
namespace {

// Frame t starts at kHop x t and spans kFrameLength samples, so waveform_ must hold kHop x
// (kFrames - 1) + kFrameLength samples.
constexpr std::uint32_t kHop = 160;
constexpr std::uint32_t kFrameLength = 400;
constexpr std::uint32_t kClassifierRows = 528;  // 521 padded to a whole block of 16

// CPUID leaf 1, ECX bit 12 reports FMA; it is read once and cached.
bool processor_has_fma() {
  static const bool fma = (platform::cpuid(1).ecx & (1u << 12)) != 0;
  return fma;
}

// A requantization whose exact value sits this close to a half may round the other way in single
// precision; such a model is refused rather than run with scores that depend on the build.
void check_not_tie(double v) {
  // Refuses v unless its fraction lies farther from one half than a small relative-plus-absolute
  // margin. v = 2.5 has distance 0 and is refused; v = 2.3 has distance 0.2 and passes.
  if (!(std::fabs(v - std::floor(v) - 0.5) > std::fabs(v) * 0x1p-21 + 1e-6))
    unsupported_model("requantization too close to a tie");
}

// Pairs of taps per channel: element (pair x C + c) x 2 + h holds tap 2 x pair + h.
std::vector<std::int16_t> pack_taps(const LayerSpec& l, std::uint32_t channels) {
  // Nine taps fill five pairs, so the second half of the last pair stays zero. Depthwise weights
  // arrive tap-major and stem weights channel-major; both land in one layout, with tap 4 of
  // channel c at (2 x channels + c) x 2.
  std::vector<std::int16_t> packed(5 * channels * 2, 0);
  for (std::uint32_t t = 0; t < 9; ++t)
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::int8_t v = l.depthwise ? l.weights[t * channels + c] : l.weights[c * 9 + t];
      packed[((t / 2) * channels + c) * 2 + t % 2] = v;
    }
  return packed;
}

// Blocks of 16 output channels, pairs of input channels side by side.
std::vector<std::int16_t> pack_pointwise(const std::int8_t* w, std::uint32_t rows, std::uint32_t out, std::uint32_t k) {
  // Output rows from rows up to out stay zero; this gives the classifier's padding rows zero
  // weights. Example: output 17, input 3 goes to (k/2 + 1) x 32 + 3.
  std::vector<std::int16_t> packed(static_cast<std::size_t>(out) * k, 0);
  for (std::uint32_t o = 0; o < rows; ++o)
    for (std::uint32_t i = 0; i < k; ++i)
      packed[((o / 16) * (k / 2) + i / 2) * 32 + (o % 16) * 2 + i % 2] = w[static_cast<std::size_t>(o) * k + i];
  return packed;
}

}  // namespace

Model::Model(const ModelSpec& spec) : fft_(9) {
  window_ = spec.window;

  // Each band keeps only its first-to-last nonzero span, and the spans are stored back to back.
  // band_offset_ marks where a band's span starts in mel_weights_. A band with no nonzero weight
  // refuses the model.
  for (int b = 0; b < kBands; ++b) {
    const float* row = spec.mel_weights.get() + b * kBins;
    int first = -1, last = -1;
    for (int j = 0; j < kBins; ++j)
      if (row[j] != 0.0f) {
        if (first < 0) first = j;
        last = j;
      }
    if (first < 0) unsupported_model("empty mel band");
    band_first_.push_back(static_cast<std::uint16_t>(first));
    band_length_.push_back(static_cast<std::uint16_t>(last - first + 1));
    band_offset_.push_back(static_cast<std::uint16_t>(mel_weights_.size()));
    // The transform's outputs are twice the DFT; halving the weights undoes that.
    for (int j = first; j <= last; ++j) mel_weights_.push_back(row[j] * 0.5f);
  }

  mel_bias_ = spec.mel_bias;
  spectrum_.assign(kBins * kFrames, 0.0f);
  // patch_ is zeroed once here, with one spare row above and below the frames. mel_log_fma writes
  // only from row 1 and column 1 on, so that border stays zero.
  patch_.assign((kFrames + 2) * kPatchStride, 0);
  inverse_feature_scale_ = 1.0f / spec.feature_scale;
  std::tie(feature_lower_, feature_upper_) = activation_range(0, spec.feature_scale, spec.feature_zero_point);

  std::uint64_t a_size = 0, b_size = 0;
  const std::size_t count = spec.layers.size();
  for (std::size_t i = 0; i < count; ++i) {
    const LayerSpec& l = spec.layers[i];
    LayerPlan p;
    p.out_height = static_cast<std::uint32_t>(l.output_height);
    p.out_width = static_cast<std::uint32_t>(l.output_width);
    p.out_channels = static_cast<std::uint32_t>(l.output_channels);
    p.in_channels = static_cast<std::uint32_t>(l.input_channels);
    p.bias = l.bias;
    for (std::uint32_t c = 0; c < p.out_channels; ++c)
      p.multipliers.push_back(l.weight_scales[c] * l.input_scale / l.output_scale);
    std::tie(p.lower, p.upper) = activation_range(l.activation, l.output_scale, l.output_zero_point);
    const std::uint64_t padded = (l.output_height + 2) * (l.output_width + 2) * l.output_channels;
    if (i == 0 || l.depthwise) {
      p.weights = pack_taps(l, p.out_channels);
      p.row_width = static_cast<std::uint32_t>(l.input_width + 2);
      p.stride = static_cast<std::uint32_t>(l.stride);
      // need is the input span a 3-wide window covers, and half of any shortfall, rounded down, is
      // the padding before. Input 96, output 48, stride 2 needs 97, so pad is 0 and start is
      // row_width + 1, the first interior cell. Input 48, output 48, stride 1 needs 50, so pad is
      // 1 and start is 0, the border corner.
      const auto pad = [&](std::uint64_t in, std::uint64_t out) -> std::uint64_t {
        const std::uint64_t need = l.stride * (out - 1) + 3;
        return need > in ? (need - in) / 2 : 0;
      };
      const std::uint64_t top = pad(l.input_height, l.output_height), left = pad(l.input_width, l.output_width);
      p.start = static_cast<std::uint32_t>((1 - top) * (l.input_width + 2) + (1 - left));
      // The stem writes into a_ with a one-cell border; out_offset skips one padded row plus one
      // cell, so depthwise layers can read a_ as padded input. Depthwise layers write compact rows
      // into b_, which pointwise layers read.
      if (i == 0) {
        p.out_row_stride = p.out_width + 2;
        p.out_offset = p.out_width + 3;
        a_size = std::max(a_size, padded);
      } else {
        p.out_row_stride = p.out_width;
        p.out_offset = 0;
        b_size = std::max(b_size, l.output_height * l.output_width * l.output_channels);
      }
    } else {
      p.pointwise = true;
      p.weights = pack_pointwise(l.weights.data(), p.out_channels, p.out_channels, p.in_channels);
      // Pointwise layers write back into a_ in padded form, except the last, whose compact output
      // the mean pooling reads. pixel_offsets holds each output pixel's first element in that
      // layout, and reach keeps the furthest one within 32 bits.
      const bool last = i + 1 == count;
      p.out_row_stride = last ? p.out_width : p.out_width + 2;
      p.out_offset = last ? 0 : p.out_width + 3;
      const std::uint64_t reach =
          std::uint64_t{p.out_channels} * (p.out_offset + std::uint64_t{p.out_row_stride} * p.out_height);
      if (reach > 4'294'967'295u) unsupported_model("pointwise size");
      for (std::uint32_t r = 0; r < p.out_height; ++r)
        for (std::uint32_t c = 0; c < p.out_width; ++c)
          p.pixel_offsets.push_back(
              static_cast<std::int32_t>((p.out_offset + p.out_row_stride * r + c) * p.out_channels));
      a_size = std::max(a_size, padded);
    }
    plans_.push_back(std::move(p));
  }
  a_.assign(a_size, 0);
  b_.assign(b_size, 0);

  const LayerSpec& last = spec.layers.back();
  const auto features = static_cast<std::uint32_t>(last.output_channels);
  const auto pixels = static_cast<double>(last.output_height * last.output_width);
  const float n = static_cast<float>(pixels);
  // Network sums each channel over all pixels in int32 and requantizes the sum with this
  // multiplier. Every sum the last activation range allows, from pixels x lo to pixels x hi, is
  // checked, so the spec is refused if any reachable sum sits near a tie.
  mean_multiplier_ = spec.mean_input_scale / (n * spec.mean_output_scale);
  std::tie(mean_lower_, mean_upper_) = activation_range(0, spec.mean_output_scale, spec.mean_output_zero_point);
  const auto [lo, hi] = activation_range(last.activation, last.output_scale, last.output_zero_point);
  for (auto s = static_cast<std::int64_t>(pixels * lo); s <= static_cast<std::int64_t>(pixels * hi); ++s)
    check_not_tie(static_cast<double>(s) * spec.mean_input_scale / (pixels * spec.mean_output_scale));

  classifier_.pointwise = true;
  classifier_.out_height = classifier_.out_width = 1;
  // The classifier is a 1x1 pointwise layer over the pooled features, padded to 528 rows. The
  // seven extra rows have zero weights, bias and multiplier, and only the first kClasses outputs
  // are read. lower and upper are the int8 range shifted by the zero point, so outputs are stored
  // without it.
  classifier_.out_channels = kClassifierRows;
  classifier_.in_channels = features;
  classifier_.out_row_stride = 1;
  classifier_.weights = pack_pointwise(spec.classifier_weights.data(), kClasses, kClassifierRows, features);
  classifier_.bias.assign(kClassifierRows, 0);
  std::copy(spec.classifier_bias.begin(), spec.classifier_bias.end(), classifier_.bias.begin());
  classifier_.multipliers.assign(kClassifierRows, 0.0f);
  const float multiplier = spec.classifier_weight_scale * spec.classifier_input_scale / spec.classifier_output_scale;
  std::fill_n(classifier_.multipliers.begin(), kClasses, multiplier);
  classifier_.lower = -128.0f - static_cast<float>(spec.classifier_output_zero_point);
  classifier_.upper = 127.0f - static_cast<float>(spec.classifier_output_zero_point);
  classifier_.pixel_offsets = {0};
  classifier_output_zero_point_ = spec.classifier_output_zero_point;

  logistic_output_scale_ = spec.logistic_output_scale;
  logistic_output_zero_point_ = spec.logistic_output_zero_point;
  // For every int8 input q: dequantize, take the logistic in double, divide by the output scale,
  // refuse near-ties, round, add the output zero point and clamp to int8.
  for (int q = -128; q <= 127; ++q) {
    const float x = static_cast<float>(q - spec.logistic_input_zero_point) * spec.logistic_input_scale;
    const double v = 1.0 / (std::exp(-static_cast<double>(x)) + 1.0) / spec.logistic_output_scale;
    check_not_tie(v);
    const double r = std::nearbyint(v) + spec.logistic_output_zero_point;
    logistic_table_[q + 128] = static_cast<std::int8_t>(std::clamp(r, -128.0, 127.0));
  }

  pooled_.assign(features, 0);
  classifier_out_.assign(kClassifierRows, 0);
  scores_.assign(kClasses, 0.0f);
  waveform_.assign(kWindowSamples, 0.0f);
  log_mel_.assign(kBands * kFrames, 0.0f);
  frame_re_.assign(256, 0.0f);
  frame_im_.assign(256, 0.0f);
}

View Model::classify(View waveform) {
  // A longer input contributes only its last kWindowSamples samples; a shorter one is
  // right-aligned after leading zeros. A null pointer with count 0 gives an all-zero window. The
  // returned view points into scores_, which the next call rewrites.
  if (waveform.count != 0 && waveform.data == nullptr) throw std::invalid_argument("invalid waveform");
  const std::uint64_t n = std::min(waveform.count, kWindowSamples);
  std::fill(waveform_.begin(), waveform_.end() - static_cast<std::ptrdiff_t>(n), 0.0f);
  if (n != 0) std::memcpy(waveform_.data() + (kWindowSamples - n), waveform.data + (waveform.count - n), n * 4);
  front_end();
  network();
  return {scores_.data(), scores_.size()};
}

void Model::front_end() {
  const SimdLevel level = simd_level();
  float* re = frame_re_.data();
  float* im = frame_im_.data();
  for (int t = 0; t < kFrames; ++t) {
    const float* x = waveform_.data() + kHop * t;
    // Even-indexed windowed samples go to re and odd ones to im; each is zero-filled to 256
    // entries before the in-place forward transform.
    for (std::uint32_t j = 0; j < kFrameLength / 2; ++j) {
      re[j] = window_[2 * j] * x[2 * j];
      im[j] = window_[2 * j + 1] * x[2 * j + 1];
    }
    std::fill(re + kFrameLength / 2, re + 256, 0.0f);
    std::fill(im + kFrameLength / 2, im + 256, 0.0f);
    fft_.forward(re, im);
    if (level == SimdLevel::avx2) {
      magnitude_avx2(re, im, spectrum_.data(), t);
    } else if (level == SimdLevel::sse2) {
      magnitude_sse2(re, im, spectrum_.data(), t);
    } else {
      magnitude_scalar(re, im, spectrum_.data(), t);
    }
  }
  const MelArgs args{spectrum_.data(),    mel_weights_.data(), band_first_.data(),     band_length_.data(),
                     band_offset_.data(), mel_bias_.data(),    inverse_feature_scale_, feature_lower_,
                     feature_upper_,      log_mel_.data(),     patch_.data()};
  // The fused mel kernel runs only at the AVX2 level on a processor with FMA; AVX2 without FMA
  // uses the SSE2 mel kernel.
  if (level == SimdLevel::avx2 && processor_has_fma()) {
    mel_log_fma(args);
  } else if (level == SimdLevel::avx2 || level == SimdLevel::sse2) {
    mel_log_sse2(args);
  } else {
    mel_log_scalar(args);
  }
}

// Zeros the top and bottom rows and the first and last columns of the (height+2) x (width+2) x
// channels layout in a_. The interior is left for the kernel that writes next.
void Model::zero_border(const LayerPlan& p) {
  const std::size_t c = p.out_channels;
  const std::size_t w = p.out_width + 2;
  const std::size_t h = p.out_height + 2;
  std::fill_n(a_.begin(), w * c, 0);
  std::fill_n(a_.begin() + static_cast<std::ptrdiff_t>((h - 1) * w * c), w * c, 0);
  for (std::size_t r = 1; r + 1 < h; ++r) {
    std::fill_n(a_.begin() + static_cast<std::ptrdiff_t>(r * w * c), c, 0);
    std::fill_n(a_.begin() + static_cast<std::ptrdiff_t>((r * w + w - 1) * c), c, 0);
  }
}

void Model::run_conv3(const LayerPlan& p, const std::int16_t* input, std::int16_t* output, bool stem) const {
  const Conv3Args args{input,        output,      p.weights.data(), p.bias.data(),    p.multipliers.data(),
                       p.lower,      p.upper,     p.row_width,      p.start,          p.stride,
                       p.out_height, p.out_width, p.out_channels,   p.out_row_stride, p.out_offset};
  const SimdLevel level = simd_level();
  if (level == SimdLevel::avx2) {
    stem ? stem_conv_avx2(args) : depthwise_avx2(args);
  } else if (level == SimdLevel::sse2) {
    stem ? stem_conv_sse2(args) : depthwise_sse2(args);
  } else {
    stem ? stem_conv_scalar(args) : depthwise_scalar(args);
  }
}

void Model::run_pointwise(const LayerPlan& p, const std::int16_t* input, std::int16_t* output) const {
  const PointwiseArgs args{input,
                           output,
                           p.weights.data(),
                           p.bias.data(),
                           p.multipliers.data(),
                           p.lower,
                           p.upper,
                           p.out_height * p.out_width,
                           p.in_channels,
                           p.out_channels,
                           p.out_width,
                           p.out_row_stride,
                           p.out_offset,
                           p.pixel_offsets.data()};
  const SimdLevel level = simd_level();
  if (level == SimdLevel::avx2) {
    pointwise_avx2(args);
  } else if (level == SimdLevel::sse2) {
    pointwise_sse2(args);
  } else {
    pointwise_scalar(args);
  }
}

void Model::network() {
  // Layer 0 reads patch_ into a_, depthwise layers read a_ into b_, and pointwise layers read b_
  // back into a_. Each padded write is preceded by zero_border, since a_ still holds an earlier
  // layer with a different shape.
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    const LayerPlan& p = plans_[i];
    if (i == 0) {
      zero_border(p);
      run_conv3(p, patch_.data(), a_.data(), true);
    } else if (!p.pointwise) {
      run_conv3(p, a_.data(), b_.data(), false);
    } else {
      if (i + 1 != plans_.size()) zero_border(p);
      run_pointwise(p, b_.data(), a_.data());
    }
  }
  const LayerPlan& last = plans_.back();
  const std::size_t pixels = std::size_t{last.out_height} * last.out_width;
  const std::size_t f = last.out_channels;
  for (std::size_t k = 0; k < f; ++k) {
    std::int32_t s = 0;
    for (std::size_t px = 0; px < pixels; ++px) s += a_[px * f + k];
    pooled_[k] = requantize(s, mean_multiplier_, mean_lower_, mean_upper_);
  }
  run_pointwise(classifier_, pooled_.data(), classifier_out_.data());
  for (int o = 0; o < kClasses; ++o) {
    // Adds the zero point back to the stored classifier output and shifts by 128 to index
    // logistic_table_. A stored value of minus the zero point reads entry 128, the table's value
    // for int8 0, which is then dequantized.
    const int q = classifier_out_[o] + classifier_output_zero_point_ + 128;
    scores_[o] = static_cast<float>(logistic_table_[q] - logistic_output_zero_point_) * logistic_output_scale_;
  }
}

void destroy_model(Model* model) { delete model; }

}  // namespace pimlet::yamnet
