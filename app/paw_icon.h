#pragma once

#include <cstdint>
#include <vector>

namespace pimlet::win {

// The tray's paw colours (0xRRGGBB): index 0 grey, 1 white on a dark panel (black on a light one),
// 2 orange.
std::uint32_t paw_colour(int index, bool light_theme);

// The paw at size × size pixels (1 to 256; other sizes give nothing), rows top-down, each pixel
// 0xAARRGGBB, not premultiplied: alpha from 4 × 4 supersampling, 0 where nothing is covered.
std::vector<std::uint32_t> draw_paw(int size, std::uint32_t rgb);

}  // namespace pimlet::win
