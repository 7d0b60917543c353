/*
 * Checks one voice-socket packet's size and count field, copies the two header fields unchanged,
 * rebuilds the 320 little-endian samples and scales them to float.
 */
#include "ear/pcm/browser_pcm_packet.h"

#include <stdexcept>

#include "ear/pcm/pcm_kernels.h"

namespace pimlet::audio {
namespace {

// Byte by byte, so the host's byte order does not matter.
std::uint64_t read_le(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t v = 0;
  // Walks from the highest byte down: bytes 01 02 give 0x0201.
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BrowserPcmFrame decode_browser_pcm_packet(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size != kBrowserPcmPacketBytes) {
    throw std::invalid_argument("Expected one 320-sample browser PCM packet");
  }
  if (read_le(data + 12, 4) != kBrowserPcmSamples) throw std::invalid_argument("Invalid browser PCM sample count");
  BrowserPcmFrame frame;
  frame.header_word = static_cast<std::uint32_t>(read_le(data, 4));
  frame.header_value = read_le(data + 4, 8);
  std::int16_t pcm[kBrowserPcmSamples];
  for (std::size_t i = 0; i < kBrowserPcmSamples; ++i) {
    // Goes through uint16 so the bit pattern is read as two's complement: 0x8000 gives -32768.
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(read_le(data + 16 + 2 * i, 2)));
  }
  pcm16_to_float(pcm, frame.samples.data(), kBrowserPcmSamples);
  return frame;
}

}  // namespace pimlet::audio
