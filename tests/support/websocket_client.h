#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

namespace pimlet::test {

// One frame as the server sent it.
struct WsFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t reserved = 0;  // the three reserved bits
  std::size_t header_size = 0;
  std::string payload;
};

// How a client frame is written; the defaults make a well-formed final, masked frame.
struct FrameShape {
  bool fin = true;
  bool mask = true;
  // 0: the shortest length form; 126 or 127: that extended form, even where a shorter one fits.
  int length_form = 0;
  std::uint8_t reserved = 0;  // bits to set among 0x70
  // Written in place of the real payload length when set (to lie about the length).
  std::optional<std::uint64_t> declared_length{};
};

// The bytes of one client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, const FrameShape& shape = {});

// Takes the first complete server frame off the front of `bytes`; none while it is incomplete.
std::optional<WsFrame> take_frame(std::string& bytes);

// An upgrade request for `target` with the usual browser headers. Empty `origin` or `key` leave the
// header out; `extra` (whole header lines ending in "\r\n") is added at the end.
std::string upgrade_request(std::string_view target, std::string_view host, std::string_view origin,
                            std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==", std::string_view extra = "");

// A raw-socket WebSocket client of 127.0.0.1 that writes frames byte by byte as told, so tests can
// send what no browser would. Every read is bounded by a time-out.
class WebSocketClient {
 public:
  explicit WebSocketClient(int port);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends the request and reads the response head; for any status but 101 it reads on until the
  // server closes, so the body is there too. Bytes after a 101 head stay for `next_frame`.
  HttpResponse handshake(std::string_view request, int timeout_ms = 5000);
  // The response to an upgrade request already sent with `send_raw` (for a server run pass by pass).
  HttpResponse read_handshake(int timeout_ms = 5000);

  bool send_raw(std::string_view bytes);
  bool send(std::uint8_t opcode, std::string_view payload, const FrameShape& shape = {});
  bool send_text(std::string_view text) { return send(1, text); }
  bool send_binary(std::string_view bytes) { return send(2, bytes); }

  // The next frame, waiting at most `timeout_ms`; none on time-out or when the server closed.
  std::optional<WsFrame> next_frame(int timeout_ms = 5000);
  // The next frame that is not a ping or pong.
  std::optional<WsFrame> next_message(int timeout_ms = 5000);
  // A ping with `marker` and everything up to its pong: once the pong is back, the server has handled
  // every frame sent before the ping. Returns the frames that came before the pong.
  std::vector<WsFrame> round_trip(std::string_view marker = "sync", int timeout_ms = 5000);
  // Frames already received, without waiting.
  std::vector<WsFrame> frames_available();
  // Reads until the server closes the connection (or the time-out); returns the frames on the way.
  std::vector<WsFrame> read_until_close(int timeout_ms = 5000);

  // The server closed the connection (or reset it).
  bool closed() const { return closed_; }

 private:
  // Reads what has arrived; waits up to `timeout_ms` for something first. False on time-out.
  bool fill(int timeout_ms);

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace pimlet::test
