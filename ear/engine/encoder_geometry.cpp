/*
 * Derives the shapes of one encoder pass from the frame count: the token count, the attention
 * windows and their padded size, and the mask over padded keys in the last window.
 */
#include "ear/engine/encoder_geometry.h"

#include <algorithm>

namespace pimlet::ear {

std::uint64_t audio_token_count(std::uint64_t frames) {
  if (frames == 0) return 0;
  const std::uint64_t chunks = (frames + 99) / 100;
  const std::uint64_t last = frames - 100 * (chunks - 1);
  // For 250 frames: 3 chunks, and the last chunk has 50 frames, so 13 * 2 + ceil(50 / 8) = 26 + 7
  // = 33 tokens.
  return 13 * (chunks - 1) + (last + 7) / 8;
}

EncoderGeometry encoder_geometry(std::uint64_t frames) {
  EncoderGeometry g;
  g.frames = frames;
  g.tokens = audio_token_count(frames);
  g.chunks = (frames + 99) / 100;
  g.chunk_frames = std::min<std::uint64_t>(frames, 100);
  g.chunk_tokens = (g.chunk_frames + 7) / 8;
  g.window = (g.chunk_frames + 7) / 8 * 8;
  // The window is zero only for zero frames, and then there are zero windows.
  g.windows = g.window == 0 ? 0 : (g.tokens + g.window - 1) / g.window;
  g.sequence = std::max<std::uint64_t>(g.tokens, 17);
  g.window_in_use = g.windows == 1 ? g.sequence : g.window;
  return g;
}

void fill_encoder_mask(const EncoderGeometry& g, float* mask) {
  const std::uint64_t d = g.window_in_use;
  std::fill(mask, mask + d * d * g.windows, 0.0F);
  if (g.windows == 0) return;
  // This is the count of real tokens in the last window. For 40 frames: 5 tokens in one window of
  // 17, so key columns 5 to 16 are masked.
  const std::uint64_t real = g.tokens - d * (g.windows - 1);
  float* last = mask + d * d * (g.windows - 1);
  for (std::uint64_t q = 0; q < d; ++q) std::fill(last + q * d + real, last + q * d + d, -1e9F);
}

}  // namespace pimlet::ear
