#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace pimlet::yamnet {

// One of the 27 convolution layers, as read from the file: filters in the file's order
// ([out][row][col][in] for a convolution, [1][row][col][channel] for a depthwise layer).
struct LayerSpec {
  std::vector<std::int8_t> weights;
  std::vector<std::int32_t> bias;
  std::vector<float> weight_scales;
  float input_scale = 0, output_scale = 0;
  std::int32_t input_zero_point = 0, output_zero_point = 0;
  std::int32_t activation = 0;  // 0 none, 3 RELU6
  std::uint64_t stride = 1;
  std::uint64_t input_height = 0, input_width = 0, input_channels = 0;
  std::uint64_t output_height = 0, output_width = 0, output_channels = 0;
  bool depthwise = false;
};

// The mel matrix is read with 32-byte loads.
struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

// Everything the int8 network needs from a validated model file.
struct ModelSpec {
  std::vector<float> window;    // 400
  AlignedFloats mel_weights;    // 64 x 257, row-major (band, bin)
  std::vector<float> mel_bias;  // 64
  float feature_scale = 0;
  std::int32_t feature_zero_point = 0;
  std::vector<LayerSpec> layers;  // 27
  float mean_input_scale = 0, mean_output_scale = 0;
  std::int32_t mean_input_zero_point = 0, mean_output_zero_point = 0;
  std::vector<std::int8_t> classifier_weights;  // 521 x F, row-major by class
  std::vector<std::int32_t> classifier_bias;    // 521
  float classifier_input_scale = 0, classifier_weight_scale = 0, classifier_output_scale = 0;
  std::int32_t classifier_input_zero_point = 0, classifier_output_zero_point = 0;
  float logistic_input_scale = 0, logistic_output_scale = 0;
  std::int32_t logistic_input_zero_point = 0, logistic_output_zero_point = 0;
};

inline constexpr std::uint64_t kMaxModelBytes = 67'108'863;
inline constexpr int kClasses = 521;

// Reads and validates the model file. Throws std::invalid_argument "missing YAMNet model" for a null
// or empty path, std::runtime_error "cannot open YAMNet model" / "cannot read YAMNet model", and
// unsupported_model for any structural fault.
ModelSpec load_model_spec(const char* path);

// The same checks on bytes already in memory (the whole file).
ModelSpec parse_model_spec(std::span<const std::uint8_t> file);

// Throws std::runtime_error "unsupported YAMNet model: " + check.
[[noreturn]] void unsupported_model(std::string_view check);

// Lower and upper bound relative to the zero point of an activation's quantized output.
std::pair<float, float> activation_range(std::int32_t activation, float scale, std::int32_t zero_point);

}  // namespace pimlet::yamnet
