#pragma once

#include <cstdint>

namespace pimlet::ear {

// Audio tokens of F feature frames: 13 per full chunk of 100 frames (three convolutions that each
// halve the time axis, rounding up), and ceil(L / 8) for a last chunk of L frames; 0 for no frames.
std::uint64_t audio_token_count(std::uint64_t frames);

// The shapes of one encoder graph for F frames.
struct EncoderGeometry {
  std::uint64_t frames = 0;  // F
  std::uint64_t tokens = 0;  // T
  std::uint64_t chunks = 0;  // n = ceil(F / 100)
  std::uint64_t chunk_frames = 0;  // m = min(F, 100)
  std::uint64_t chunk_tokens = 0;  // t = ceil(m / 8)
  std::uint64_t window = 0;  // W: m rounded up to a multiple of 8
  std::uint64_t windows = 0;  // K = ceil(T / W)
  std::uint64_t window_in_use = 0;  // D: max(T, 17) with one window, else W
  std::uint64_t sequence = 0;  // S = max(T, 17)

  bool has_mask() const { return tokens < windows * window_in_use; }
};
EncoderGeometry encoder_geometry(std::uint64_t frames);

// The attention mask of the windows (D x D per window, K windows): zero, except that in the last
// window every query row masks the key columns from the window's real token count onward with -1e9.
// `mask` holds at least D * D * K floats.
void fill_encoder_mask(const EncoderGeometry& g, float* mask);

}  // namespace pimlet::ear
