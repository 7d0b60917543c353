#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "speech/engine/pocket_engine.h"

namespace pimlet::pocket {

constexpr std::size_t kPcmScratch = 65536;
constexpr std::uint64_t kPcmFadeIn = 432;

// The engine's conversion buffer and the count of samples of this stream already faded in.
struct PcmScratch {
  std::array<std::int16_t, kPcmScratch> samples{};
  std::uint64_t fade_count = 0;
};

// Clamped to [-1, 1] (NaN as 1), scaled by 32767 and rounded, with a linear fade-in over a stream's
// first 432 samples. Throws std::length_error beyond the scratch.
std::span<const std::int16_t> convert_pcm(PcmScratch& scratch, const float* samples, std::size_t count);

// The float sink of a stream: pieces of at most 65,536 samples to the consumer while the cancel flag
// is clear. A throwing conversion or consumer is kept in `failure` and stops the stream.
bool pcm_sink(const float* samples, std::size_t count, const std::atomic<bool>& cancel, Engine::Result& result,
              PcmScratch& scratch, const Engine::Consumer& consumer, std::exception_ptr& failure);

}  // namespace pimlet::pocket
