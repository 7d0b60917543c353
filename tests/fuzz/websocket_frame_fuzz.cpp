// libFuzzer target: random bytes read as client WebSocket frames the way the server reads them:
// headers, unmasking, fragments put back together, and the UTF-8 check of whole text messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "transport/page_path.h"
#include "transport/websocket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pimlet::win;
  std::vector<char> bytes(data, data + size);
  std::string message;
  std::uint8_t open_opcode = 0;
  std::size_t consumed = 0;
  try {
    while (bytes.size() - consumed >= 2) {
      const std::string_view rest(bytes.data() + consumed, bytes.size() - consumed);
      const auto header = read_client_header(rest);
      if (!header) break;
      // What the reader accepts is always within the limits the server relies on.
      if (header->size != 6 && header->size != 8 && header->size != 14) __builtin_trap();
      if (header->length > kMessageLimit) __builtin_trap();
      if (header->control() && (!header->fin || header->length > 125)) __builtin_trap();
      if (rest.size() - header->size < header->length) break;
      const std::size_t length = static_cast<std::size_t>(header->length);
      char* const payload = bytes.data() + consumed + header->size;
      const std::string original(payload, length);
      unmask(payload, length, header->mask);
      for (std::size_t i = 0; i < length; ++i) {
        if (payload[i] != static_cast<char>(original[i] ^ static_cast<char>(header->mask[i % 4]))) __builtin_trap();
      }
      consumed += header->size + length;
      if (header->control()) continue;
      if ((header->opcode == 0) == (open_opcode == 0)) break;  // "Invalid continuation"
      if (message.size() + length > kMessageLimit) break;      // "Fragment limit"
      if (header->opcode != 0) open_opcode = header->opcode;
      message.append(payload, length);
      if (header->fin) {
        if (open_opcode == 1) valid_utf8(message);
        message.clear();
        open_opcode = 0;
      }
    }
  } catch (const std::runtime_error&) {
    // "Invalid websocket frame", "Noncanonical length" and "Websocket message limit" close the socket.
  }
  if (consumed > size) __builtin_trap();
  // Server headers for every payload size the writer takes.
  std::array<char, 4> head;
  const std::size_t payload_size = size <= kServerPayloadLimit ? size : kServerPayloadLimit;
  const std::size_t head_size = server_frame_header(Opcode::text, payload_size, head);
  if (head_size != (payload_size <= 125 ? 2u : 4u)) __builtin_trap();
  return 0;
}
