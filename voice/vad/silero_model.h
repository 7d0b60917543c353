#pragma once

#include <cstddef>
#include <vector>

#include "audio/packed_matrix.h"
#include "audio/real_fft.h"

namespace pimlet {

// The voice-activity weights unpacked once: the raw blob (window, biases, output layer) and the
// five weight matrices packed for the SIMD products. Read-only after construction.
struct SileroWeights {
  // Layout of the blob, in floats.
  static constexpr std::size_t window_offset = 0;
  static constexpr std::size_t conv1_offset = 256, conv1_bias = 49'792;
  static constexpr std::size_t conv2_offset = 49'920, conv2_bias = 74'496;
  static constexpr std::size_t conv3_offset = 74'560, conv3_bias = 86'848;
  static constexpr std::size_t conv4_offset = 86'912, conv4_bias = 111'488;
  static constexpr std::size_t lstm_offset = 111'616, lstm_bias = 242'688;
  static constexpr std::size_t output_offset = 243'200, output_bias = 243'328;
  static constexpr std::size_t float_count = 243'329;

  // Throws invalid_argument "Invalid VAD weights" for a blob of any other size and "Non-finite VAD
  // weight" when a value is an infinity or a NaN.
  explicit SileroWeights(std::vector<float> values);

  std::vector<float> blob;
  RealFft fft;
  PackedMatrix conv1;  // 128 x 387
  PackedMatrix conv2;  // 64 x 384
  PackedMatrix conv3;  // 64 x 192
  PackedMatrix conv4;  // 128 x 192
  PackedMatrix lstm;   // 512 x 256: input columns, then hidden columns
  bool packed = false;
};

// Shared read-only by every voice session.
class SileroModel {
 public:
  explicit SileroModel(std::vector<float> blob);

  const SileroWeights& weights() const { return weights_; }

 private:
  SileroWeights weights_;
};

}  // namespace pimlet
