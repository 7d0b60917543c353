/*
 * Draws the tray's paw icon and picks its colour. draw_paw rasterises the ellipses from paw_shape
 * with 4 × 4 supersampling. Each pixel row is cut into four sub-rows. In each sub-row, every
 * ellipse's horizontal span marks the sub-columns whose centres it covers. The marks then add up
 * into a per-pixel count from 0 to 16, which becomes the pixel's alpha.
 */
#include "app/paw_icon.h"

#include <algorithm>
#include <cmath>

#include "text/paw_shape.h"

namespace pimlet::win {

std::uint32_t paw_colour(int index, bool light_theme) {
  if (index == 2) return 0xFA5C33;
  if (index == 1) return light_theme ? 0x000000 : 0xFFFFFF;
  // Every index other than 1 or 2, negative ones included, gives the grey.
  return 0x8E8E93;
}

std::vector<std::uint32_t> draw_paw(int size, std::uint32_t rgb) {
  if (size < 1 || size > 256) return {};
  // There are four sub-samples per pixel on each axis, so a 16-pixel icon is sampled on a 64 × 64
  // grid in shape coordinates from 0 to 1.
  const int samples = 4 * size;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size, 0);
  std::vector<std::uint8_t> coverage(static_cast<std::size_t>(size), 0);
  std::vector<std::uint8_t> marked(static_cast<std::size_t>(samples), 0);
  for (int row = 0; row < size; ++row) {
    std::fill(coverage.begin(), coverage.end(), 0);
    for (int k = 0; k < 4; ++k) {
      std::fill(marked.begin(), marked.end(), 0);
      // This is the centre of sub-row k in shape units: size 16, row 0, k 0 gives 0.5 / 64.
      const double y = (4.0 * row + k + 0.5) / samples;
      for (const PawEllipse& ellipse : paw_ellipses()) {
        const auto span = paw_ellipse_row(ellipse, y);
        if (!span) continue;
        // Sub-column c has its centre at (c + 0.5) / samples. Ceil and floor keep only the centres
        // inside the span, and the clamps below drop any that fall off the grid.
        const double first = std::ceil(span->first * samples - 0.5);
        const double last = std::floor(span->second * samples - 0.5);
        const int from = static_cast<int>(std::max(0.0, first));
        const int to = static_cast<int>(std::min(static_cast<double>(samples - 1), last));
        // Overlapping toes and pad mark a sub-sample once.
        for (int column = from; column <= to; ++column) marked[static_cast<std::size_t>(column)] = 1;
      }
      // Four sub-columns fold into each pixel across four sub-rows, so a count reaches at most 16,
      // which fits in a byte.
      for (int column = 0; column < samples; ++column) coverage[static_cast<std::size_t>(column / 4)] += marked[static_cast<std::size_t>(column)];
    }
    for (int x = 0; x < size; ++x) {
      const unsigned count = coverage[static_cast<std::size_t>(x)];
      if (count == 0) continue;
      // This rounds count / 16 onto 0–255: a count of 16 gives (4080 + 8) / 16 = 255, and a count
      // of 8 gives 128.
      const std::uint32_t alpha = (count * 255 + 8) / 16;
      pixels[static_cast<std::size_t>(row) * size + x] = (alpha << 24) | (rgb & 0xFFFFFFu);
    }
  }
  return pixels;
}

}  // namespace pimlet::win
