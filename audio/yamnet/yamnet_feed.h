#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/yamnet/worker.h"
#include "ear/pcm/audio_buffer_pool.h"
#include "ear/pcm/pcm_ring_buffer.h"

namespace pimlet {

// A voice session's side of its sound-event worker, on the transport thread: keeps the last 2 s of
// microphone audio, hands the worker a snapshot when there is sound worth classifying (at most one
// request in flight, at least 300 ms apart) and collects the result that answers it.
class YamnetFeed {
 public:
  // Throws std::invalid_argument "YAMNet worker required" for a null worker.
  explicit YamnetFeed(std::unique_ptr<yamnet::Worker> worker);
  ~YamnetFeed();
  YamnetFeed(const YamnetFeed&) = delete;
  YamnetFeed& operator=(const YamnetFeed&) = delete;

  // One microphone frame at session time now_ms, with samples_received counting every sample the
  // session has had (the new request's end sample). Returns the ticket of a request it submitted,
  // else 0. Throws std::logic_error "YAMNet host closed" after close and std::invalid_argument
  // "invalid YAMNet frame" for a non-finite time, a missing frame or fewer than 320 samples received.
  std::uint64_t feed_frame(const float* frame, std::size_t n, double now_ms, std::uint64_t samples_received);

  // The scored result answering the pending request, once the worker has it; failed, empty and stale
  // results are dropped (a dropped answer still clears the pending ticket).
  std::optional<yamnet::Result> take_result();

  // Results of requests made before this call are dropped.
  void next_generation() { ++generation_; }
  // Refuses further frames and results and closes the worker.
  void close();

  yamnet::Worker& worker() { return *worker_; }
  std::uint64_t pending_ticket() const { return pending_ticket_; }
  const audio::PcmRingBuffer& ring() const { return ring_; }

 private:
  std::unique_ptr<yamnet::Worker> worker_;
  audio::PcmRingBuffer ring_;
  audio::AudioBufferPool pool_;
  std::uint64_t pending_ticket_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t pending_generation_ = 0;
  double last_request_ms_ = 0;
  bool active_ = false;
  bool closed_ = false;
};

}  // namespace pimlet
