#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/event_loop.h"
#include "transport/transport_options.h"
#include "transport/transport_stats.h"

namespace pimlet::win {

// The loopback HTTP server on 127.0.0.1 and the body of the "pimlet transport" thread, the
// system's main loop: it serves pages, pictures and health, and drives the game host, the voice
// sessions and the conversation by their deadlines.
class LoopbackTransport {
 public:
  // Builds the server and starts listening; throws on failure, leaving nothing listening.
  explicit LoopbackTransport(TransportOptions options, TransportClock clock = steady_ms);
  // Prints the statistics line, then closes everything.
  ~LoopbackTransport();
  LoopbackTransport(const LoopbackTransport&) = delete;
  LoopbackTransport& operator=(const LoopbackTransport&) = delete;

  // The thread body: returns once `stop` is set and the loop has been woken (see `waker`).
  // Connection-level faults are handled inside; anything else ends it with an exception.
  void run(std::atomic<bool>& stop);
  // One pass of the loop: wait until `deadline` (transport-clock ms), then `poll`; returns the
  // next pass's deadline. `run` is made of these.
  double pass(double deadline);
  // One round of I/O and ticks for the given wait reasons.
  void poll(int reasons);

  // Makes the transport thread run a pass at once; callable from any thread.
  std::function<void()> waker() const;
  // A copy of the counters; callable from any thread.
  TransportStats stats() const;

  int port() const;
  // "127.0.0.1:" and the port: the only Host the server answers.
  const std::string& host_text() const;
  // The per-run token of the voice socket URL (a secret: never log it).
  const std::string& session_token() const;
  // The cookie a page holds once it has proven the token (opened "?token=" with it, or the voice
  // socket), as a Cookie header's "name=value"; the game socket and the picture API want it. A secret.
  std::string run_cookie() const;
  // A one-time ticket ("?ticket=") that gets a page opened by another program the run cookie, for a
  // minute; callable from any thread. A secret until it is used. `spent` is called once when the
  // ticket can no longer be traded (traded, expired, or given way to newer tickets): on the transport
  // thread, or on the caller's during a later `page_ticket`.
  std::string page_ticket(std::function<void()> spent = {});
  // False when the preferred port was taken and a temporary one is used.
  bool preferred_port() const;

  // True when every segment of the path is safe to name a page file: none ends in '.' or ' ',
  // holds a control byte, or has a reserved device name as its stem. False for an empty path.
  static bool safe_segment(std::string_view path);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pimlet::win
