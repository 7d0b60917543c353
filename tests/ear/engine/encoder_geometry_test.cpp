/*
 * Checks how mel frames become audio tokens and how tokens are split into 104-token attention
 * windows, with an additive mask that hides the padded key columns of the last window.
 */
#include "ear/engine/encoder_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace pimlet::ear {
namespace {

TEST(EncoderGeometry, TokenCounts) {
  const struct {
    std::uint64_t frames, tokens;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {100, 13}, {101, 14}, {150, 20}, {800, 104}, {801, 105},
               {1200, 156}, {1600, 208}, {3002, 391}, {120000, 15600}};
  // Each full 100 frames give 13 tokens and the rest one per 8 frames, rounded up: 150 frames make
  // 13 + 7 = 20, and 3002 make 390 + 1 = 391.
  for (const auto& c : cases) EXPECT_EQ(audio_token_count(c.frames), c.tokens) << c.frames;
}

TEST(EncoderGeometry, WindowsAndMask) {
  const struct {
    std::uint64_t frames;
    std::uint64_t windows, in_use;
    bool mask;
    std::uint64_t masked_from;  // first masked key column of the last window
  } cases[] = {
      {50, 1, 17, true, 7},        // 7 tokens padded to 17
      {800, 1, 104, false, 104},   // one full window
      {801, 2, 104, true, 1},
      {1200, 2, 104, true, 52},
      {1600, 2, 104, false, 104},
      {1, 1, 17, true, 1},
  };
  for (const auto& c : cases) {
    const EncoderGeometry g = encoder_geometry(c.frames);
    EXPECT_EQ(g.windows, c.windows) << c.frames;
    EXPECT_EQ(g.window_in_use, c.in_use) << c.frames;
    EXPECT_EQ(g.has_mask(), c.mask) << c.frames;
    if (!g.has_mask()) continue;
    const std::uint64_t d = g.window_in_use;
    // One float past the last window holds 7, to catch writes beyond windows × d × d.
    std::vector<float> mask(d * d * g.windows + 1, 7.0F);
    fill_encoder_mask(g, mask.data());
    EXPECT_EQ(mask.back(), 7.0F) << c.frames << ": written past the windows";
    for (std::uint64_t k = 0; k < g.windows; ++k) {
      for (std::uint64_t q = 0; q < d; ++q) {
        for (std::uint64_t col = 0; col < d; ++col) {
          // Only the last window is masked, from its first padded column: 1200 frames make 156
          // tokens, so it holds 52 and columns from 52 on get -1e9.
          const bool masked = k + 1 == g.windows && col >= c.masked_from;
          ASSERT_EQ(mask[(k * d + q) * d + col], masked ? -1e9F : 0.0F) << c.frames << " " << k << " " << q << " " << col;
        }
      }
    }
  }
  const EncoderGeometry full = encoder_geometry(3002);
  EXPECT_EQ(full.chunks, 31U);
  EXPECT_EQ(full.chunk_tokens, 13U);
  EXPECT_EQ(full.window, 104U);
}

}  // namespace
}  // namespace pimlet::ear
