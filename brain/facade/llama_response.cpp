/*
 * Ties one reply pipeline to one worker so that one jar reply at a time streams from the worker
 * thread to the owner's thread. start admits the request, opens a hand-off stream and submits the
 * chat with a callback that forwards each event through relay. poll takes the ring's contents as
 * events and, once the worker's chat result arrives, drains or closes the reply and clears the
 * active ticket. Failures in start and poll are caught and returned as exception pointers,
 * together with the pipeline's closing events.
 */
#include "brain/facade/llama_response.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/steady_clock.h"

namespace pimlet::llama {

namespace {

// An empty target takes the whole vector by move; otherwise the items are moved onto its end in
// order.
void append(std::vector<ResponseItem>& out, std::vector<ResponseItem> more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  for (ResponseItem& item : more) out.push_back(std::move(item));
}

}  // namespace

Response::Response(RuntimeConfig config, SpeechChunkLimits limits) : pipeline_(limits), worker_(std::move(config)) {}

Response::Response(std::unique_ptr<WorkerRuntime> runtime, SpeechChunkLimits limits)
    : pipeline_(limits), worker_(std::move(runtime)) {}

Response::Started Response::start(ResponseRequest request, Session::Chat chat) {
  Started started;
  // A second start during an active reply returns ticket 0 with no events and no error, and leaves
  // the active reply untouched.
  if (active_ticket_ != 0) return started;
  first_output_.store(0);
  try {
    started.events = pipeline_.admit_request(std::move(request));
    started.stream = pipeline_.open_handoff();
    const std::uint64_t stream = started.stream;
    // The stream id is captured by value, so relay always feeds this reply's hand-off.
    active_ticket_ = worker_.submit_chat(
        std::move(chat), [this, stream](std::uint64_t, Session::Event event, std::string_view text,
                                        const Session::Reply& reply) { return relay(stream, event, text, reply); });
    // The worker returns 0 when it is closed or already holds a chat; throwing sends that refusal
    // through the catch below, which closes the admitted request.
    if (active_ticket_ == 0) throw std::logic_error("Response worker unavailable");
    active_stream_ = stream;
    started.ticket = active_ticket_;
  } catch (...) {
    started.ticket = 0;
    started.error = std::current_exception();
    append(started.events, pipeline_.close());
  }
  return started;
}

bool Response::relay(std::uint64_t stream, Session::Event event, std::string_view text, const Session::Reply& reply) {
  switch (event) {
    case Session::Event::started:
      first_output_.store(platform::steady_ns());
      return true;
    case Session::Event::text:
      return pipeline_.handoff_push(stream, text);
    case Session::Event::done:
      return pipeline_.handoff_finish(stream, reply.cancelled, reply.withheld);
    default:
      return true;
  }
}

Response::Polled Response::poll(std::u16string_view view) {
  Polled polled;
  if (active_ticket_ == 0) return polled;
  polled.chat = worker_.take_result();
  // exchange reads and clears in one step, so each stamp is reported once; a stamp of
  // 1,000,000,000 ns polled at 1,250,000,000 ns gives 250 ms.
  if (const std::int64_t stamp = first_output_.exchange(0); stamp != 0) {
    polled.first_output_ms = static_cast<double>(platform::steady_ns() - stamp) / 1e6;
    polled.has_first_output = true;
  }
  try {
    polled.events = pipeline_.handoff_take(view);
    // A completed chat drains the rest of its stream; a cancelled or failed one closes the reply
    // instead.
    if (polled.chat) {
      append(polled.events, polled.chat->status != WorkerChatResult::completed
                                ? pipeline_.close()
                                : pipeline_.handoff_drain(active_stream_, polled.chat->reply.withheld, view));
    }
  } catch (...) {
    polled.error = std::current_exception();
    worker_.cancel(active_ticket_);
    append(polled.events, pipeline_.close());
  }
  // Only a collected result frees the slot, so after abort the ticket stays until a later poll
  // takes the cancelled chat.
  if (polled.chat) {
    active_ticket_ = 0;
    active_stream_ = 0;
  }
  return polled;
}

std::vector<ResponseItem> Response::abort() {
  // The pipeline is closed even when no chat is active.
  if (active_ticket_ != 0) worker_.cancel(active_ticket_);
  return pipeline_.close();
}

std::uint64_t Response::submit_task(Task task) { return worker_.submit_task(std::move(task)); }

}  // namespace pimlet::llama
