#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ear/turn/asr_result_state.h"
#include "voice/turn/asr_job.h"
#include "voice/turn/asr_request.h"

namespace pimlet {

// Bounded hand-off between the transport thread and the one ASR runner. The queue owns no thread;
// one mutex guards everything, and transcriptions run outside it.
class QwenQueue {
 public:
  enum class SlotState : std::uint32_t { free = 0, queued = 1, running = 2, done = 3 };
  enum class Outcome : std::uint32_t { transcribed = 0, cancelled = 1, failed = 2 };

  struct Completion {
    std::uint64_t ticket = 0;
    std::uint64_t identity = 0;
    std::string turn_id;
    Outcome outcome = Outcome::transcribed;
    std::string text;
    double decode_ms = 0.0;
    double queue_ms = 0.0;
    // Why a failed job failed: the processor's message, at most 4,096 bytes.
    std::string error;
  };

  QwenQueue(std::size_t capacity, std::size_t max_samples);
  QwenQueue(const QwenQueue&) = delete;
  QwenQueue& operator=(const QwenQueue&) = delete;

  // Ticket of the admitted job, 0 when the queue is full or closed. Throws invalid_argument
  // "invalid ASR queue request" for a bad job, leaving the queue unchanged.
  std::uint64_t submit(const QwenJob& job);
  // The caller holds mutex(). The head job's completion once it is done; completions come out in
  // admission order.
  std::optional<Completion> take();
  bool cancel(std::uint64_t ticket);
  void close();
  // The runner loop, on the ASR worker thread, until the queue closes.
  void run(const AsrProcessor& processor);
  // Submits a current preparation; its audio and context are released in every case.
  std::uint64_t submit_prepared(AsrResultState& asr_state, AsrPreparation& preparation,
                                QwenTranscriptionOptions& options);

  // Called under the queue mutex after a completion or a cancellation: it must only prompt its
  // thread, never call back into the queue.
  void set_wake(std::function<void()> wake);
  std::mutex& mutex() { return mutex_; }

 private:
  struct Slot {
    SlotState state = SlotState::free;
    std::uint64_t ticket = 0;
    QwenJob job;
    std::atomic<bool> cancel{false};
    Outcome outcome = Outcome::transcribed;
    std::string text;
    double submitted_ms = 0.0;
    double decode_ms = 0.0;
    double queue_ms = 0.0;
    std::string error;
  };

  void cancel_slot(Slot& slot);
  Slot& occupied(std::size_t i) { return slots_[(head_ + i) % capacity_]; }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_;
  std::size_t max_samples_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t next_ticket_ = 1;
  bool closed_ = false;
  bool runner_claimed_ = false;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_freed_;
};

}  // namespace pimlet
