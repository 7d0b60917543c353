#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "transport/http_reply.h"

namespace pimlet {

// The jar conversation as the loopback server drives it. Every call is made on the transport thread.
class ConversationHost {
 public:
  using TextSink = std::function<void(std::string_view)>;
  using BinarySink = std::function<void(std::string_view)>;
  using BacklogQuery = std::function<std::uint64_t()>;

  virtual ~ConversationHost() = default;

  // The jar page's voice socket opened: the three functions are the page client until `detach`.
  virtual void attach(TextSink text, BinarySink binary, BacklogQuery backlog) = 0;
  // The voice peer is gone; none of the page-client functions is called afterwards.
  virtual void detach(double now) = 0;
  // A voice event (JSON text), given after it has gone to the page.
  virtual void on_voice_message(std::string_view json, double now) = 0;
  // A message from the jar page; false when the voice endpoint should have it instead.
  virtual bool on_page_message(std::string_view json, double now) = 0;
  // Periodic work, once per loop pass while the voice socket is connected.
  virtual void tick(double now) = 0;
  // True while the companion sleeps; handed to the voice endpoint before each session poll.
  virtual bool asleep() const = 0;
  // The "/api/images" routes; `path` is the target without its query.
  virtual win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view content_type,
                                     std::string_view body, double now) = 0;
  // The next transport-clock time (ms) at which a tick is wanted.
  virtual double next_deadline(double now) = 0;
  // Called once when the server is built: a waker of the transport thread for the conversation's
  // workers.
  virtual void set_wake(std::function<void()> wake) = 0;
};

}  // namespace pimlet
