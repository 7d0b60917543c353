#pragma once

#include <cstddef>
#include <memory>

#include "audio/fft_plan.h"

namespace pimlet {

// The SmartTurn model's input: the last 8 s of a turn, normalised, as an 80 x 800 log-mel matrix
// (row = band, column = frame). About 1 MB, allocated once; one thread at a time.
class SmartTurnFeatures {
 public:
  static constexpr std::size_t window_samples = 128'000;
  static constexpr std::size_t max_samples = 19'200'000;
  static constexpr std::size_t frame_length = 400;
  static constexpr std::size_t hop = 160;
  static constexpr std::size_t bins = 201;
  static constexpr std::size_t bands = 80;
  static constexpr std::size_t frames = 800;
  static constexpr std::size_t block_frames = 32;

  SmartTurnFeatures();
  ~SmartTurnFeatures();
  SmartTurnFeatures(const SmartTurnFeatures&) = delete;
  SmartTurnFeatures& operator=(const SmartTurnFeatures&) = delete;

  // The features of the last 8 s of pcm (samples in -1..1). The address is the same on every call.
  // Throws invalid_argument "Invalid SmartTurn PCM extent" or "SmartTurn PCM must be finite and
  // normalized" before anything changes.
  const float* compute(const float* pcm, std::size_t count);

  // The 201 power values |X[k]|² of one 400-sample frame after the window, as compute uses them.
  void frame_power(const float* frame, double* power);

  const float* features() const;
  // The normalised analysis window of the last compute.
  const float* work() const;
  // Mel weights, bins x bands.
  const double* filter_bank() const;

 private:
  struct Tables;
  std::unique_ptr<Tables> t_;
  FftPlan plan_;
};

}  // namespace pimlet
