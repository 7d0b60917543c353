#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/real_fft.h"

namespace pimlet::ear {

// The ear's input features: 128 log-mel bands per 10 ms frame of 16 kHz audio, from 25 ms
// periodic-Hann frames, normalised as the recogniser was trained (log10, a floor 8 below the
// loudest value, then (x + 4) / 4). Every buffer is sized at construction from the capacity, so a
// call allocates nothing. One call at a time.
class MelFrontEnd {
 public:
  static constexpr std::uint64_t kHop = 160;
  static constexpr std::uint64_t kWindow = 400;
  static constexpr std::uint64_t kBins = 257;
  static constexpr std::uint64_t kBands = 128;
  static constexpr std::uint64_t kBatch = 32;

  struct Features {
    const float* data = nullptr;  // band m of frame f at m * frames + f
    std::uint64_t frames = 0;
  };

  explicit MelFrontEnd(std::uint64_t capacity);

  // F = count / 160 frames; valid until the next call. Throws std::length_error "Feature input
  // exceeds capacity" and std::invalid_argument "Missing feature audio".
  Features compute(const float* samples, std::uint64_t count);

  std::uint64_t capacity() const { return capacity_; }
  // Row j holds bin j's weight in each band.
  const std::vector<float>& filter_bank() const { return filter_bank_; }
  const std::vector<float>& window() const { return window_; }

 private:
  void frame_power(const float* samples, std::uint64_t count, std::uint64_t t, float* power);

  std::uint64_t capacity_;
  RealFft fft_;
  std::vector<float> window_;
  std::vector<float> frame_;
  std::vector<float> re_;
  std::vector<float> im_;
  std::vector<float> filter_bank_;
  std::vector<float> power_;
  std::vector<float> frame_features_;
  std::vector<float> output_;
};

// Slaney's mel scale in single precision, as the filter bank uses it.
float hz_to_mel(float hz);
float mel_to_hz(float mel);

}  // namespace pimlet::ear
