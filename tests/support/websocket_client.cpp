/*
 * A WebSocket test client over a loopback socket: free functions build client frames, parse frames
 * from a byte buffer and write upgrade requests, while WebSocketClient keeps one socket and a
 * buffer_ that fill appends to and take_frame consumes from the front. The handshake is read
 * first, since read_handshake leaves only the bytes after the response head for next_frame, and
 * each read helper turns one overall deadline into poll timeouts.
 */
#include "tests/support/websocket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "tests/support/loopback_socket.h"

namespace pimlet::test {

namespace {

int remaining_ms(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at zero so an expired deadline makes poll return at once instead of blocking, which a
  // negative timeout would do.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string client_frame(std::uint8_t opcode, std::string_view payload, const FrameShape& shape) {
  std::string frame;
  // FIN, the reserved bits kept to their three positions, and the opcode in the low four bits.
  frame.push_back(static_cast<char>((shape.fin ? 0x80 : 0) | (shape.reserved & 0x70) | (opcode & 0x0F)));
  const std::uint64_t length = shape.declared_length.value_or(payload.size());
  const char mask_bit = shape.mask ? static_cast<char>(0x80) : 0;
  int form = shape.length_form;
  // Form 0 picks the shortest encoding; 126 or 127 force a longer one than needed. A 200-byte
  // payload gets 126 then 0x00 0xC8.
  if (form == 0) form = length <= 125 ? 0 : length <= 0xFFFF ? 126 : 127;
  if (form == 0) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (form == 126) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  if (!shape.mask) {
    frame.append(payload);
    return frame;
  }
  // A key that differs per payload and is never all zero, so unmasking is really exercised.
  std::uint32_t key = 0x5A17C3E1u ^ static_cast<std::uint32_t>(payload.size() * 2654435761u);
  const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                 static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key | 1)};
  // The four mask bytes go right after the length, then each payload byte is XORed with mask[i %
  // 4].
  frame.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t start = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return frame;
}

std::optional<WsFrame> take_frame(std::string& bytes) {
  // An incomplete frame returns nullopt and leaves bytes untouched, so a later call can retry once
  // more bytes arrive.
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  WsFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.reserved = byte(0) & 0x70;
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
    at = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
    at = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (frame.masked) {
    if (bytes.size() < at + 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) mask[i] = byte(at + static_cast<std::size_t>(i));
    at += 4;
  }
  if (bytes.size() - at < length) return std::nullopt;
  frame.header_size = at;
  frame.payload = bytes.substr(at, static_cast<std::size_t>(length));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  }
  bytes.erase(0, at + static_cast<std::size_t>(length));
  return frame;
}

std::string upgrade_request(std::string_view target, std::string_view host, std::string_view origin,
                            std::string_view key, std::string_view extra) {
  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  // An empty key or origin leaves its header out, so tests can send requests that lack them.
  if (!key.empty()) {
    request += "Sec-WebSocket-Key: ";
    request += key;
    request += "\r\n";
  }
  if (!origin.empty()) {
    request += "Origin: ";
    request += origin;
    request += "\r\n";
  }
  // extra must end each of its header lines with CRLF; the final CRLF closes the head.
  request += extra;
  request += "\r\n";
  return request;
}

WebSocketClient::WebSocketClient(int port) : fd_(connect_loopback(port, true)) {}

WebSocketClient::~WebSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WebSocketClient::send_raw(std::string_view bytes) { return test::send_all(fd_, bytes); }

bool WebSocketClient::send(std::uint8_t opcode, std::string_view payload, const FrameShape& shape) {
  return send_raw(client_frame(opcode, payload, shape));
}

bool WebSocketClient::fill(int timeout_ms) {
  if (closed_) return false;
  pollfd item{fd_, POLLIN, 0};
  // A timeout or poll error reports no progress without touching the buffer.
  if (::poll(&item, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  bool any = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of stream, or any error but EAGAIN/EWOULDBLOCK, marks the connection closed for good,
    // and every later fill returns false.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    return any || closed_;
  }
}

HttpResponse WebSocketClient::handshake(std::string_view request, int timeout_ms) {
  if (!connected() || !send_raw(request)) return {};
  return read_handshake(timeout_ms);
}

HttpResponse WebSocketClient::read_handshake(int timeout_ms) {
  HttpResponse response;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos && !closed_) {
    // Keeps waiting through a fill that returned early, stopping only once time is up.
    if (!fill(remaining_ms(end)) && remaining_ms(end) == 0) break;
  }
  if (head_end == std::string::npos) {
    // No full head: whatever arrived is parsed, flagged with whether the peer closed.
    response = parse_response(buffer_);
    response.closed = closed_;
    return response;
  }
  // On 101 only the head is consumed; any frames the server sent right after it stay buffered for
  // next_frame.
  if (buffer_.compare(0, 12, "HTTP/1.1 101") == 0) {
    response = parse_response(std::string_view(buffer_).substr(0, head_end + 4));
    buffer_.erase(0, head_end + 4);
    return response;
  }
  while (!closed_ && remaining_ms(end) > 0) fill(remaining_ms(end));
  response = parse_response(buffer_);
  response.closed = closed_;
  buffer_.clear();
  return response;
}

std::optional<WsFrame> WebSocketClient::next_frame(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered frames are returned first, even after the peer has closed or the time is up.
    if (auto frame = take_frame(buffer_)) return frame;
    if (closed_) return std::nullopt;
    const int left = remaining_ms(end);
    if (left == 0) return std::nullopt;
    fill(left);
  }
}

std::optional<WsFrame> WebSocketClient::next_message(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto frame = next_frame(remaining_ms(end));
    // Pings (opcode 9) and pongs (opcode 10) are skipped; the deadline covers the whole search.
    if (!frame || (frame->opcode != 9 && frame->opcode != 10)) return frame;
  }
}

std::vector<WsFrame> WebSocketClient::round_trip(std::string_view marker, int timeout_ms) {
  std::vector<WsFrame> before;
  // Sends a ping carrying the marker and gathers every frame before the pong that echoes it; a
  // send failure, close or timeout returns what was gathered so far.
  if (!send(9, marker)) return before;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto frame = next_frame(remaining_ms(end));
    if (!frame) return before;
    if (frame->opcode == 10 && frame->payload == marker) return before;
    before.push_back(std::move(*frame));
  }
}

std::vector<WsFrame> WebSocketClient::frames_available() {
  // A zero timeout only takes what is already waiting.
  fill(0);
  std::vector<WsFrame> frames;
  while (auto frame = take_frame(buffer_)) frames.push_back(std::move(*frame));
  return frames;
}

std::vector<WsFrame> WebSocketClient::read_until_close(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<WsFrame> frames;
  while (!closed_ && remaining_ms(end) > 0) fill(remaining_ms(end));
  while (auto frame = take_frame(buffer_)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace pimlet::test
