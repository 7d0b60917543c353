#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pimlet::audio {

// One binary message of the voice socket: a 16-byte header (a 32-bit word, a 64-bit value and the
// sample count, all little-endian) and 320 little-endian 16-bit samples, 20 ms at 16 kHz.
inline constexpr std::size_t kBrowserPcmPacketBytes = 656;
inline constexpr std::size_t kBrowserPcmSamples = 320;

struct BrowserPcmFrame {
  std::uint32_t header_word = 0;                    // carried over, not interpreted
  std::uint64_t header_value = 0;                   // carried over, not interpreted
  std::array<float, kBrowserPcmSamples> samples{};  // each packet sample / 32768
};

// Throws invalid_argument for a null or wrongly sized packet and for a sample count other than 320.
BrowserPcmFrame decode_browser_pcm_packet(const std::uint8_t* data, std::size_t size);

}  // namespace pimlet::audio
