/*
 * Checks decode_browser_pcm_packet, which accepts exactly kBrowserPcmPacketBytes bytes (656, as
 * the one-byte-short case shows) and returns a BrowserPcmFrame. The frame holds a little-endian
 * 32-bit header word and 64-bit header value from the first 12 bytes, a 32-bit sample count at
 * byte 12 that must equal 320, and 320 little-endian 16-bit samples scaled by 2^-15. Wrong sizes,
 * a null pointer and wrong counts are each refused with invalid_argument and a fixed message.
 */
#include "ear/pcm/browser_pcm_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet::audio {
namespace {

std::vector<std::uint8_t> packet(std::uint32_t count = 320) {
  // The packet is zero-filled, and the count is written little-endian into bytes 12 to 15, so
  // every sample decodes to 0.
  std::vector<std::uint8_t> p(kBrowserPcmPacketBytes, 0);
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  return p;
}

TEST(BrowserPcmPacket, MalformedPacketsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool null_data;
    std::string message;
  };
  // A valid packet cut or grown to n bytes, so the length is the only thing wrong.
  auto sized = [](std::size_t n) {
    auto p = packet();
    p.resize(n);
    return p;
  };
  // 320 + 2^24 writes the bytes 0x40, 0x01, 0x00, 0x01. Its low three bytes match 320, so refusing
  // it shows that the whole 32-bit field is compared.
  const Case cases[] = {
      {"one byte short", sized(655), false, "Expected one 320-sample browser PCM packet"},
      {"one byte long", sized(657), false, "Expected one 320-sample browser PCM packet"},
      {"empty", {}, false, "Expected one 320-sample browser PCM packet"},
      {"null data", packet(), true, "Expected one 320-sample browser PCM packet"},
      {"count 319", packet(319), false, "Invalid browser PCM sample count"},
      {"count 321", packet(321), false, "Invalid browser PCM sample count"},
      {"count 320 plus a high byte", packet(320 + (1u << 24)), false, "Invalid browser PCM sample count"},
      {"count 0", packet(0), false, "Invalid browser PCM sample count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // In the null case the pointer is null but the length is a valid 656, so only the null check
      // can refuse it.
      decode_browser_pcm_packet(c.null_data ? nullptr : c.bytes.data(), c.null_data ? 656 : c.bytes.size());
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(BrowserPcmPacket, DecodesHeaderAndLittleEndianSamples) {
  auto p = packet();
  const std::uint8_t header[12] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  std::copy(std::begin(header), std::end(header), p.begin());
  struct Sample {
    std::size_t index;
    std::uint8_t lo, hi;
    float value;
  };
  // Each sample is a signed 16-bit value divided by 32768: 0x8000 gives -1, 0x7FFF gives
  // 32767/32768, and 0x4000 gives 0.5.
  const Sample samples[] = {
      {0, 0x00, 0x80, -1.0f},
      {1, 0xFF, 0x7F, 0.999969482421875f},
      {2, 0x01, 0x00, 0x1p-15f},
      {3, 0xFF, 0xFF, -0x1p-15f},
      {4, 0x00, 0x01, 0x1p-7f},  // byte order: 0x0100 = 256
      {159, 0x34, 0x12, 0x1234 * 0x1p-15f},
      {318, 0x01, 0x80, -32767 * 0x1p-15f},
      {319, 0x00, 0x40, 0.5f},
  };
  for (const auto& s : samples) {
    // Sample i occupies byte 16 + 2i (low) and byte 17 + 2i (high), right after the header and
    // count.
    p[16 + 2 * s.index] = s.lo;
    p[17 + 2 * s.index] = s.hi;
  }
  const BrowserPcmFrame frame = decode_browser_pcm_packet(p.data(), p.size());
  EXPECT_EQ(frame.header_word, 0xDEADBEEFu);
  EXPECT_EQ(frame.header_value, 0x0123456789ABCDEFu);
  std::vector<float> expected(320, 0.0f);
  for (const auto& s : samples) expected[s.index] = s.value;
  // Samples not set above stay 0, so the comparison covers every other index as well.
  EXPECT_EQ(std::vector<float>(frame.samples.begin(), frame.samples.end()), expected);
}

}  // namespace
}  // namespace pimlet::audio
