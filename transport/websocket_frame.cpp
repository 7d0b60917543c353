/*
 * Parses client WebSocket frame headers, unmasks client payloads in place and writes server frame
 * headers. Client headers are checked against the length and control-frame limits as they are
 * read, so an oversized frame is refused from its header alone.
 */
#include "transport/websocket_frame.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace pimlet::win {

std::optional<ClientFrameHeader> read_client_header(std::string_view bytes) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = byte(0);
  const unsigned char b1 = byte(1);
  // Clients must mask every frame: it keeps proxies from reading our traffic as something else.
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) throw std::runtime_error("Invalid websocket frame");

  ClientFrameHeader header;
  header.fin = (b0 & 0x80) != 0;
  header.opcode = b0 & 0x0F;
  header.length = b1 & 0x7F;
  std::size_t at = 2;
  // For example, a second byte of 0xFE followed by 0x00 0xC8 gives length 200, the key at offsets
  // 4 to 7 and a header size of 8.
  if (header.length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    header.length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
    // A 16-bit length below 126 would have fit in the one-byte form.
    if (header.length < 126) throw std::runtime_error("Noncanonical length");
    at = 4;
  } else if (header.length == 127) {
    if (bytes.size() < 10) return std::nullopt;
    header.length = 0;
    for (std::size_t i = 2; i < 10; ++i) header.length = header.length << 8 | byte(i);
    if (header.length < 65536) throw std::runtime_error("Noncanonical length");
    at = 10;
  }
  if (header.length > kMessageLimit || (header.control() && (!header.fin || header.length > 125))) {
    throw std::runtime_error("Websocket message limit");
  }
  if (bytes.size() < at + 4) return std::nullopt;
  std::memcpy(header.mask.data(), bytes.data() + at, 4);
  header.size = at + 4;
  return header;
}

void unmask(char* payload, std::size_t size, const std::array<unsigned char, 4>& mask) noexcept {
  // Eight bytes at a time with the key repeated; the tail byte by byte.
  std::uint64_t wide = 0;
  // wide holds the key twice with key byte 0 lowest. Chunks start at multiples of 8, so each chunk
  // lines up with key byte 0.
  for (std::size_t i = 0; i < 8; ++i) wide |= static_cast<std::uint64_t>(mask[i % 4]) << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, payload + i, 8);
    // The key bytes above are laid out in memory order on a little-endian machine.
    if constexpr (std::endian::native == std::endian::little) {
      chunk ^= wide;
    } else {
      chunk ^= __builtin_bswap64(wide);
    }
    std::memcpy(payload + i, &chunk, 8);
  }
  // The tail keeps using i mod 4, so for 11 bytes, bytes 8 to 10 take key bytes 0 to 2.
  for (; i < size; ++i) payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
}

std::size_t server_frame_header(Opcode opcode, std::size_t payload_size, std::array<char, 4>& out) {
  if (payload_size > kServerPayloadLimit) throw std::length_error("Preview event limit");
  // 0x80 sets FIN because server frames are never fragmented. For example, 300 text bytes give
  // 0x81, 126, 0x01, 0x2C and a size of 4.
  out[0] = static_cast<char>(0x80 | static_cast<unsigned>(opcode));
  if (payload_size <= 125) {
    out[1] = static_cast<char>(payload_size);
    return 2;
  }
  out[1] = static_cast<char>(126);
  out[2] = static_cast<char>(payload_size >> 8);
  out[3] = static_cast<char>(payload_size & 0xFF);
  return 4;
}

}  // namespace pimlet::win
