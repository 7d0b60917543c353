#pragma once

#include <cstdint>
#include <string_view>

namespace pimlet {

// How the game host and its runtimes send to connected pages; implemented by the loopback server
// and called on the transport thread only.
class GameLink {
 public:
  virtual ~GameLink() = default;

  // A text frame to the game socket with that peer id; unknown ids are ignored.
  virtual void send_text(std::uint64_t peer, std::string_view text) = 0;
  // A close frame to that game socket, which then closes.
  virtual void close(std::uint64_t peer) = 0;
  virtual void ping(std::uint64_t peer) = 0;
  // A text frame to the jar page's voice socket, when one is connected.
  virtual void send_voice_text(std::string_view text) = 0;
  virtual bool voice_connected() const = 0;
  // A text for the voice endpoint, as if the jar page had sent it.
  virtual void to_voice_endpoint(std::string_view text) = 0;
};

}  // namespace pimlet
