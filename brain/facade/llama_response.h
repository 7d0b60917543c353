#pragma once

// The object behind a brain handle: the jar's reply pipeline, the brain worker, and between them the
// hand-off through which the worker thread passes the streamed text of the one active jar reply to the
// owner's thread. The worker only appends raw UTF-8 pieces to the pipeline's ring; every piece is
// decoded and parsed on the owner's thread when it polls.
//
// Everything but the ring callback runs on the owner's thread (the transport thread). The active
// ticket and stream are touched by that thread alone; the first-output stamp is a lone atomic.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "brain/facade/worker.h"
#include "conversation/reply_pipeline.h"

namespace pimlet::llama {

class Response {
 public:
  struct Started {
    std::uint64_t ticket = 0;  // 0 when nothing was started
    std::uint64_t stream = 0;  // the pipeline's reply id
    std::vector<ResponseItem> events;
    std::exception_ptr error;
  };

  struct Polled {
    double first_output_ms = 0;  // age of the first output at the first poll that sees it
    bool has_first_output = false;
    std::vector<ResponseItem> events;
    std::optional<Worker::ChatResult> chat;
    std::exception_ptr error;
  };

  // Throws "speech chunk limits must be positive" and the worker's configuration errors.
  Response(RuntimeConfig config, SpeechChunkLimits limits);
  Response(std::unique_ptr<WorkerRuntime> runtime, SpeechChunkLimits limits);
  // The worker goes first: it closes, interrupts running work and joins its thread.
  ~Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Admits the request and queues the chat with the ring callback. Never throws: a failure comes back
  // in `error` with the pipeline's closing events ("Response worker unavailable" when the worker
  // refuses the chat). While a jar reply is active nothing happens (ticket 0, no error).
  Started start(ResponseRequest request, Session::Chat chat);
  // Drains the ring into reply events and, once the chat result is in, finishes or closes the reply.
  // Never throws: a failure cancels the chat, closes the reply and comes back in `error`.
  Polled poll(std::u16string_view view);
  // Cancels the active jar reply and closes the pipeline; the active ticket stays until a poll
  // collects the cancelled chat.
  std::vector<ResponseItem> abort();
  std::uint64_t submit_task(Task task);

  bool active() const { return active_ticket_ != 0; }
  std::uint64_t active_ticket() const { return active_ticket_; }
  ReplyPipeline& pipeline() { return pipeline_; }
  Worker& worker() { return worker_; }

 private:
  // The ring callback, on the worker thread; false stops the chat.
  bool relay(std::uint64_t stream, Session::Event event, std::string_view text, const Session::Reply& reply);

  ReplyPipeline pipeline_;
  std::atomic<std::int64_t> first_output_{0};  // steady-clock nanoseconds of the first output; 0 = none
  std::uint64_t active_ticket_ = 0;
  std::uint64_t active_stream_ = 0;
  Worker worker_;
};

}  // namespace pimlet::llama
