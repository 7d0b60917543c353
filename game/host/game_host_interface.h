#pragma once

#include <cstdint>
#include <string_view>

#include "transport/http_reply.h"

namespace pimlet {

class GameLink;

// The game host as the loopback server drives it. Every call is made on the transport thread.
class GameHostInterface {
 public:
  virtual ~GameHostInterface() = default;

  // Called once by the server: how the host reaches the pages.
  virtual void set_link(GameLink* link) = 0;
  // A "/ws/game" socket opened; it must send "game_hello".
  virtual void client_opened(std::uint64_t peer, double now) = 0;
  // A complete text message from a game socket.
  virtual void client_message(std::uint64_t peer, std::string_view text, double now) = 0;
  // A game socket sent a close frame or was closed by the server.
  virtual void client_closed(std::uint64_t peer, double now) = 0;
  // A pong from a game socket.
  virtual void client_activity(std::uint64_t peer, double now) = 0;
  // True while a game session is active; decides where voice events and jar-page messages go.
  virtual bool active() const = 0;
  // The active session's runtime is ready for microphone frames.
  virtual bool runtime_ready() const = 0;
  // A voice event of the jar page's endpoint while a game is active.
  virtual void voice_event(std::string_view json, double now) = 0;
  // A text message from the jar page while a game is active.
  virtual void app_message(std::string_view text, double now) = 0;
  // The jar page's voice socket opened while a game is active.
  virtual void publish_session(double now) = 0;
  // The jar page's voice socket closed while a game is active.
  virtual void app_audio_changed(double now) = 0;
  // Periodic work, once per loop pass; an exception ends the transport thread.
  virtual void tick(double now) = 0;
  // The "/api/game" requests; `path` is the target before its '?', `query` what follows it.
  virtual win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view query,
                                     std::string_view origin, double now) = 0;
  // The next transport-clock time (ms) at which a tick is wanted.
  virtual double next_deadline(double now) = 0;
};

}  // namespace pimlet
