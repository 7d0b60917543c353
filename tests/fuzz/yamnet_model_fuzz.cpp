// libFuzzer target: mutated sound-event model files through the reader. Any refusal must be one of
// its named checks, and a model it returns must hold the record's invariants.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "audio/yamnet/model_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr char prefix[] = "unsupported YAMNet model: ";
  try {
    const auto spec = pimlet::yamnet::parse_model_spec(std::span<const std::uint8_t>(data, size));
    if (spec.layers.size() != 27 || spec.classifier_bias.size() != 521 || spec.window.size() != 400) __builtin_trap();
    for (const auto& layer : spec.layers) {
      if (layer.output_channels % 16 != 0 || layer.bias.size() != layer.output_channels) __builtin_trap();
      for (const std::int8_t w : layer.weights)
        if (w == -128) __builtin_trap();
      if (!(layer.output_scale > 0) || !std::isfinite(layer.output_scale)) __builtin_trap();
    }
  } catch (const std::runtime_error& e) {
    if (std::strncmp(e.what(), prefix, sizeof prefix - 1) != 0) __builtin_trap();
  }
  return 0;
}
