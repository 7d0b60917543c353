#pragma once

#include <cstdint>
#include <optional>

#include "audio/yamnet/class_map.h"
#include "audio/yamnet/model.h"

namespace pimlet::yamnet {

// RMS of a view, the same at every SIMD level: the vector sum of squares is used only when its
// rounding to float cannot differ from the sequential sum's. Throws std::invalid_argument
// "invalid PCM view" for null data or more than 2^31 - 1 samples.
double rms_of_view(View view);

// Sums of squares in double: four accumulators over blocks of 8 (SSE2) or 16 (AVX2), then the
// rest in order.
double sum_squares_sse2(const float* samples, std::uint64_t n);
double sum_squares_avx2(const float* samples, std::uint64_t n);

// Largest |x|; every build gives the same value for finite samples.
float peak_abs_scalar(const float* samples, std::uint64_t n);
float peak_abs_sse2(const float* samples, std::uint64_t n);
float peak_abs_avx2(const float* samples, std::uint64_t n);
float peak_abs(const float* samples, std::uint64_t n);

// The 6,400 samples around the most impulsive moment of a window (from 1,280 samples before its
// peak), or none when nothing stands out: peak below 0.02, crest factor below 6, or more than 1,280
// samples at a quarter of the peak. Throws std::invalid_argument "invalid waveform" for null data.
std::optional<View> find_transient(View window);

inline constexpr std::uint64_t kTransientSamples = 6'400;

}  // namespace pimlet::yamnet

namespace pimlet {

// True when the view has sound worth classifying: loud enough, or a sharp peak over quiet.
bool passes_activity_gate(yamnet::View view, const yamnet::GateSettings& gate, double rms);

}  // namespace pimlet
