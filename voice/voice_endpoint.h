#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pimlet::win {

// One voice session behind the jar page's voice socket, driven on the transport thread.
class VoiceEndpoint {
 public:
  virtual ~VoiceEndpoint() = default;

  // The socket opened; `status_json` is the server's status object. The endpoint sends its own
  // "hello" through its event sink.
  virtual void on_open(double now, std::string_view status_json) = 0;
  // A page command the conversation did not handle, or a text the game host forwards.
  virtual void on_text(std::string_view text, double now) = 0;
  // Told of each conversation message of the playback types sent to the page; `ends_playback` is
  // true when the message ends the page's playback.
  virtual void on_outgoing(std::string_view type, bool ends_playback) = 0;
  // The conversation's asleep state, given before every session poll.
  virtual void set_host_flag(bool asleep) = 0;
  // One complete binary message (microphone audio) from the page.
  virtual void on_audio(const std::uint8_t* bytes, std::size_t size, double now) = 0;
  // Periodic session work (the "session poll").
  virtual void on_tick(double now) = 0;
  // The next transport-clock time (ms) at which the session wants a tick.
  virtual double next_deadline(double now) = 0;
};

// Texts the endpoint sends to the page (its voice events).
using VoiceEventSink = std::function<void(std::string_view)>;

// Makes one endpoint per voice socket: (session id "preview-" + 16 hex digits, event sink, a waker
// of the transport thread for the endpoint's workers).
using VoiceFactory = std::function<std::unique_ptr<VoiceEndpoint>(const std::string& session_id, VoiceEventSink events,
                                                                  std::function<void()> wake)>;

}  // namespace pimlet::win
