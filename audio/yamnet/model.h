#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/real_fft.h"
#include "audio/yamnet/model_spec.h"

namespace pimlet::yamnet {

// A non-owning run of floats.
struct View {
  const float* data = nullptr;
  std::uint64_t count = 0;
};

inline constexpr std::uint64_t kWindowSamples = 15'600;

// One compiled layer: a 3 x 3 layer (stem or depthwise) or a 1 x 1 layer.
struct LayerPlan {
  bool pointwise = false;
  std::uint32_t out_height = 0, out_width = 0, out_channels = 0, in_channels = 0;
  // 3 x 3 kind
  std::uint32_t row_width = 0, start = 0, stride = 1;
  // Output placement (pixels): padded for A, unpadded for B and the last layer.
  std::uint32_t out_row_stride = 0, out_offset = 0;
  std::vector<std::int16_t> weights;
  std::vector<std::int32_t> bias;
  std::vector<float> multipliers;
  float lower = 0, upper = 0;
  std::vector<std::int32_t> pixel_offsets;  // pointwise: element offset of each output pixel
};

// The runnable network: 15,600 samples of 16 kHz audio in, 521 class scores out. Builds every
// buffer at compile time; classify allocates nothing. One classify at a time.
class alignas(64) Model {
 public:
  // Compiles the spec or throws unsupported_model ("empty mel band", "pointwise size",
  // "requantization too close to a tie").
  explicit Model(const ModelSpec& spec);

  // Scores of the last 15,600 samples (zeros before a shorter input), valid until the next call.
  // Throws std::invalid_argument "invalid waveform" for a null pointer with a nonzero count.
  View classify(View waveform);

  // The two stages over the model's own waveform buffer.
  void front_end();
  void network();

  // The log-mel values of the last front end, band x 96 + frame, before quantization.
  std::span<const float> log_mel() const { return log_mel_; }

 private:
  void run_conv3(const LayerPlan& plan, const std::int16_t* input, std::int16_t* output, bool stem) const;
  void run_pointwise(const LayerPlan& plan, const std::int16_t* input, std::int16_t* output) const;
  void zero_border(const LayerPlan& plan);

  RealFft fft_;
  std::vector<LayerPlan> plans_;
  std::vector<float> window_;
  std::vector<float> mel_weights_;
  std::vector<float> mel_bias_;
  std::vector<float> spectrum_;
  std::vector<std::uint16_t> band_first_, band_length_, band_offset_;
  float inverse_feature_scale_ = 0, feature_lower_ = 0, feature_upper_ = 0;
  std::vector<std::int16_t> patch_;
  std::vector<std::int16_t> a_, b_;
  std::vector<std::int16_t> pooled_, classifier_out_;
  LayerPlan classifier_;
  float mean_multiplier_ = 0, mean_lower_ = 0, mean_upper_ = 0;
  float logistic_output_scale_ = 0;
  std::int32_t classifier_output_zero_point_ = 0, logistic_output_zero_point_ = 0;
  std::int8_t logistic_table_[256] = {};
  std::vector<float> scores_;
  std::vector<float> waveform_;
  std::vector<float> log_mel_;
  std::vector<float> frame_re_, frame_im_;
};

// Frees a model made with new.
void destroy_model(Model* model);

struct ModelDelete {
  void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDelete>;

}  // namespace pimlet::yamnet
