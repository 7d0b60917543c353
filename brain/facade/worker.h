#pragma once

// The one place where model work of the brain is ordered. Callers on other threads submit a chat, a
// typing prefill or a task and get a ticket at once (0 = refused); one thread runs the work one piece at
// a time (the chat first, then the oldest task, then the pending typing prefill, and idle maintenance
// only when nothing waits) and leaves the results for the callers to take, waking them after every
// finished piece and every streamed chat event.
//
// Locks: the state lock may be held while the runtime takes its own lock, never the reverse. The wake
// lock is taken alone; the thread never holds the state lock while it calls the wake callback or does
// model work, so a slow model never blocks a submission.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "brain/facade/worker_results.h"
#include "brain/facade/worker_runtime.h"
#include "brain/runtime/runtime_config.h"

namespace pimlet::llama {

// The next ticket of each kind; all start at 1.
struct WorkerTickets {
  std::uint64_t chat = 1;
  std::uint64_t typing = 1;
  std::uint64_t task = 1;
};

class Worker {
 public:
  using ChatResult = WorkerChatResult;
  using TypingRequest = WorkerTypingRequest;
  using TypingResult = WorkerTypingResult;
  using TaskResult = WorkerTaskResult;
  // (ticket, event, text, reply) → false stops the chat. Runs on the worker thread and must not block.
  using ChatCallback = std::function<bool(std::uint64_t, Session::Event, std::string_view, const Session::Reply&)>;

  static constexpr std::size_t max_text_bytes = 16777216;
  static constexpr std::size_t max_label_bytes = 160;
  static constexpr std::size_t max_queued_tasks = 8;
  static constexpr std::size_t max_task_results = 16;
  static constexpr std::size_t max_typing_backlog = 16;  // unread results + running + pending

  using Tickets = WorkerTickets;

  // Checks the configuration (std::invalid_argument "Invalid Gemma runtime configuration" or the
  // fallback message; no thread is started then), builds the runtime and starts the thread.
  explicit Worker(RuntimeConfig config);
  // Starts the thread over the given model work. Throws the standard system error when no thread can
  // be started.
  explicit Worker(std::unique_ptr<WorkerRuntime> runtime, Tickets tickets = {});
  // Closes, interrupts running work and joins the thread; results not taken are lost.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Throws std::invalid_argument "Gemma worker input too large" and std::overflow_error
  // "Gemma ticket exhausted". 0 while another chat is queued, running or not yet taken, or once closed.
  std::uint64_t submit_chat(Session::Chat chat, ChatCallback callback);
  // Throws std::invalid_argument "Gemma typing input too large" and std::overflow_error
  // "Gemma typing ticket exhausted". While a chat is in hand the ticket is answered "chat pending" at once.
  std::uint64_t submit_typing(std::string text, bool soft, std::optional<Session::TurnContext> context);
  // Throws std::invalid_argument "Gemma task input too large" and std::overflow_error
  // "Gemma task ticket exhausted". 0 when 8 tasks are queued or 16 results wait.
  std::uint64_t submit_task(Task task);

  // Cancels the queued or running chat of that ticket; false for any other ticket.
  bool cancel(std::uint64_t ticket);
  // Cancels a soft prefill of that ticket; firm ones always run.
  void cancel_typing(std::uint64_t ticket);
  void cancel_review(std::string_view label);
  std::string review_label();
  // Stops accepting work: queued tasks are answered "worker closed", a pending prefill "prefill
  // replaced", a queued chat ends cancelled, and the thread ends after the work in hand.
  void close();

  std::optional<ChatResult> take_result();
  std::optional<TypingResult> take_typing();
  std::optional<TaskResult> take_task_result();
  bool loaded();

  // Replaces the wake callback (an empty one removes it). It runs on the worker thread, must be short
  // and must not wait for the worker thread.
  void set_wake(std::function<void()> wake);
  void wake();

  WorkerRuntime& runtime() { return *runtime_; }

 private:
  enum class ChatState : std::uint32_t { idle = 0, queued = 1, running = 2, done = 3 };

  void run();
  // Each is entered and left with the state lock held; the lock is released around the model work.
  void run_chat(std::unique_lock<std::mutex>& lock);
  void run_task(std::unique_lock<std::mutex>& lock);
  void run_typing(std::unique_lock<std::mutex>& lock);
  void answer_closed();
  void drop_typing(const char* reason);  // state lock held
  void cancel_active_chat();             // state lock held
  bool work_waiting() const;             // state lock held

  std::mutex wake_lock_;
  std::function<void()> wake_;
  std::atomic<bool> work_{false};
  std::unique_ptr<WorkerRuntime> runtime_;

  std::mutex state_lock_;
  std::condition_variable work_signal_;
  ChatState chat_state_ = ChatState::idle;
  bool closed_ = false;
  std::uint64_t chat_tickets_;
  Session::Chat chat_;
  ChatCallback chat_callback_;
  ChatResult chat_result_;
  std::uint64_t typing_tickets_;
  std::optional<TypingRequest> pending_typing_;
  std::deque<TypingResult> typing_results_;
  bool typing_running_ = false;
  std::uint64_t running_typing_ticket_ = 0;
  std::string running_prefix_;  // what a running soft prefill covers; empty when it may not be superseded
  std::atomic<bool> superseded_{false};
  std::deque<std::pair<std::uint64_t, Task>> tasks_;
  std::deque<TaskResult> task_results_;
  std::uint64_t task_tickets_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace pimlet::llama
