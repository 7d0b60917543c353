#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pimlet::win {

// WebSocket opcodes.
enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Largest payload of a client frame, and of a whole (reassembled) client message.
inline constexpr std::uint64_t kMessageLimit = 65536;
// Largest payload of a server frame: it always fits the 16-bit length form.
inline constexpr std::size_t kServerPayloadLimit = 65535;

// The header of one client frame.
struct ClientFrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;  // payload bytes
  std::size_t size = 0;      // header bytes, masking key included
  std::array<unsigned char, 4> mask{};

  bool control() const noexcept { return (opcode & 0x08) != 0; }
};

// Reads the header at the front of `bytes` (at least 2 bytes); none while the extended length or
// the masking key has not all arrived. Throws "Invalid websocket frame" for reserved bits or an
// unmasked frame, "Noncanonical length" for a length in a longer form than needed, and
// "Websocket message limit" for a payload above 65,536 bytes or a control frame that is
// fragmented or longer than 125 bytes.
std::optional<ClientFrameHeader> read_client_header(std::string_view bytes);

// XORs the payload in place with the masking key, byte i with key byte i mod 4.
void unmask(char* payload, std::size_t size, const std::array<unsigned char, 4>& mask) noexcept;

// Writes the header of an unfragmented, unmasked server frame into `out`; returns its size (2 or
// 4). Throws a length error "Preview event limit" for a payload above 65,535 bytes.
std::size_t server_frame_header(Opcode opcode, std::size_t payload_size, std::array<char, 4>& out);

}  // namespace pimlet::win
