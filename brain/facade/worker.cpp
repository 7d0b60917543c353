/*
 * Runs all model work on one background thread, which the constructor starts. Three submission
 * paths check sizes, then take the state lock and hand out increasing tickets. run takes a queued
 * chat first, else the oldest task, else the pending prefill. When nothing waits, it runs idle
 * maintenance unlocked until work_ turns true. Each run step releases the lock for the model work,
 * stores its result under the lock and then calls the wake callback. cancel_ stops a chat's relay,
 * superseded_ stops a soft prefill, and close marks the worker closed and answers queued work so
 * that run returns.
 */
#include "brain/facade/worker.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include "brain/facade/llama_worker_runtime.h"
#include "brain/runtime/runtime_log.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {

namespace {

// Counters stop before this value, so a ticket never wraps to 0, the refusal value.
constexpr std::uint64_t last_ticket = std::numeric_limits<std::uint64_t>::max();

using platform::ms_since;

// True when `words` followed by `text` begins with `prefix`, without building the joined text.
bool joined_starts_with(std::string_view words, std::string_view text, std::string_view prefix) {
  // If the joined length is too short, the prefix cannot fit: words "the " with text "ca" and
  // prefix "the cat" gives 6 < 7, so false.
  if (words.size() + text.size() < prefix.size()) return false;
  // Example: words "the ", text "cat", prefix "the ca" gives in_words 4; "the " matches, then the
  // first 2 bytes of text, "ca", match the rest.
  const std::size_t in_words = std::min(words.size(), prefix.size());
  return words.substr(0, in_words) == prefix.substr(0, in_words) &&
         text.substr(0, prefix.size() - in_words) == prefix.substr(in_words);
}

}  // namespace

Worker::Worker(RuntimeConfig config) : Worker(std::make_unique<LlamaWorkerRuntime>(std::move(config))) {}

Worker::Worker(std::unique_ptr<WorkerRuntime> runtime, Tickets tickets)
    : runtime_(std::move(runtime)),
      chat_tickets_(tickets.chat),
      typing_tickets_(tickets.typing),
      task_tickets_(tickets.task) {
  // The thread starts only after every member it reads has been built.
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  // close interrupts the running work and wakes the thread, so the join does not wait out a full
  // model run.
  close();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Worker::submit_chat(Session::Chat chat, ChatCallback callback) {
  // Each field is checked alone and then as a sum: four fields of 5 MiB each pass one by one, but
  // their 20 MiB sum fails.
  const std::size_t sizes[] = {chat.line.size(), chat.suffix.size(), chat.human.size(), chat.extra.size()};
  std::size_t sum = 0;
  for (std::size_t size : sizes) {
    if (size > max_text_bytes) throw std::invalid_argument("Gemma worker input too large");
    sum += size;
  }
  if (sum > max_text_bytes) throw std::invalid_argument("Gemma worker input too large");

  std::lock_guard lock(state_lock_);
  // A chat that is queued, running or done but not yet taken blocks this one.
  if (closed_ || chat_state_ != ChatState::idle) return 0;
  if (chat_tickets_ == last_ticket) throw std::overflow_error("Gemma ticket exhausted");
  drop_typing("prefill replaced");
  superseded_.store(true);
  chat_ = std::move(chat);
  chat_callback_ = std::move(callback);
  // The result starts cancelled and carries this ticket, so cancel() can match the ticket before
  // run_chat builds the real result.
  chat_result_ = ChatResult{};
  chat_result_.status = ChatResult::cancelled;
  const std::uint64_t ticket = chat_tickets_++;
  chat_result_.ticket = ticket;
  // Cleared here so that a cancel of the previous chat does not carry over.
  cancel_.store(false);
  chat_state_ = ChatState::queued;
  // A running review pass or picture inspection gives way to the user's chat.
  runtime_->interrupt();
  work_.store(true);
  work_signal_.notify_one();
  return ticket;
}

std::uint64_t Worker::submit_typing(std::string text, bool soft, std::optional<Session::TurnContext> context) {
  if (text.size() > max_text_bytes || (context && context->words.size() > max_text_bytes)) {
    throw std::invalid_argument("Gemma typing input too large");
  }
  std::lock_guard lock(state_lock_);
  if (closed_) return 0;
  if (typing_tickets_ == last_ticket) throw std::overflow_error("Gemma typing ticket exhausted");
  // Unread results, the running prefill and the pending prefill all count; at 16 the request gets
  // 0 and uses no ticket.
  if (typing_results_.size() + (typing_running_ ? 1 : 0) + (pending_typing_ ? 1 : 0) >= max_typing_backlog) return 0;
  const std::uint64_t ticket = typing_tickets_++;
  // With a chat in hand, the ticket is spent and answered at once, and nothing is queued.
  if (chat_state_ != ChatState::idle) {
    typing_results_.push_back(TypingResult::unanswered(ticket, "chat pending"));
    return ticket;
  }
  // Only one prefill waits at a time; the older one's ticket is answered.
  drop_typing("prefill replaced");
  // A prefill whose words extend the running soft one lets it finish; anything else replaces it.
  if (!running_prefix_.empty() &&
      !joined_starts_with(context ? std::string_view(context->words) : std::string_view(), text, running_prefix_)) {
    superseded_.store(true);
  }
  if (!soft) runtime_->interrupt();
  work_.store(true);
  pending_typing_ = TypingRequest{std::move(text), soft, ticket, last_ticket, std::move(context)};
  work_signal_.notify_one();
  return ticket;
}

std::uint64_t Worker::submit_task(Task task) {
  if ((task.body && task.body->size() > max_text_bytes) || task.label.size() > max_label_bytes) {
    throw std::invalid_argument("Gemma task input too large");
  }
  std::lock_guard lock(state_lock_);
  // A full queue or result backlog returns 0 before any ticket is used.
  if (closed_ || tasks_.size() >= max_queued_tasks || task_results_.size() >= max_task_results) return 0;
  // Like the other counters, the last ticket is never handed out: it would wrap to 0, the refusal.
  if (task_tickets_ == last_ticket) throw std::overflow_error("Gemma task ticket exhausted");
  // Tasks that change the session's context make a waiting prefill useless; a heartbeat does not.
  if (task.kind == Task::kind_reinstall || task.kind == Task::kind_reset ||
      (task.kind == Task::kind_control && task.control != "heartbeat")) {
    drop_typing("prefill replaced");
    superseded_.store(true);
  }
  work_.store(true);
  const std::uint64_t ticket = task_tickets_++;
  tasks_.emplace_back(ticket, std::move(task));
  work_signal_.notify_one();
  return ticket;
}

void Worker::drop_typing(const char* reason) {
  // Only a waiting prefill is answered; the result is pushed whatever the backlog.
  if (!pending_typing_) return;
  typing_results_.push_back(TypingResult::unanswered(pending_typing_->ticket, reason));
  pending_typing_.reset();
}

bool Worker::cancel(std::uint64_t ticket) {
  std::lock_guard lock(state_lock_);
  // A chat that is idle or done, or any other ticket, is left alone.
  if ((chat_state_ != ChatState::queued && chat_state_ != ChatState::running) || ticket != chat_result_.ticket) {
    return false;
  }
  cancel_active_chat();
  return true;
}

void Worker::cancel_active_chat() {
  if (chat_state_ != ChatState::queued && chat_state_ != ChatState::running) return;
  cancel_.store(true);
  // The flag stops a queued chat and the relay; the runtime call stops generation that is already
  // running.
  runtime_->cancel_chat();
}

void Worker::cancel_typing(std::uint64_t ticket) {
  std::lock_guard lock(state_lock_);
  if (pending_typing_ && pending_typing_->ticket == ticket) {
    if (pending_typing_->soft) drop_typing("prefill cancelled");
    return;
  }
  // A firm prefill has an empty running_prefix_, so only a running soft one is flagged.
  if (typing_running_ && running_typing_ticket_ == ticket && !running_prefix_.empty()) superseded_.store(true);
}

void Worker::cancel_review(std::string_view label) { runtime_->cancel_review(label); }

std::string Worker::review_label() { return runtime_->review_label(); }

bool Worker::loaded() { return runtime_->loaded(); }

void Worker::close() {
  std::lock_guard lock(state_lock_);
  // closed_ makes work_waiting true, so the thread leaves its wait.
  closed_ = true;
  superseded_.store(true);
  cancel_active_chat();
  runtime_->interrupt();
  runtime_->interrupt_background();
  work_.store(true);
  work_signal_.notify_one();
}

std::optional<Worker::ChatResult> Worker::take_result() {
  std::lock_guard lock(state_lock_);
  if (chat_state_ != ChatState::done) return std::nullopt;
  chat_state_ = ChatState::idle;
  // Going back to idle lets the next submit_chat through.
  return std::move(chat_result_);
}

std::optional<Worker::TypingResult> Worker::take_typing() {
  std::lock_guard lock(state_lock_);
  if (typing_results_.empty()) return std::nullopt;
  TypingResult result = std::move(typing_results_.front());
  typing_results_.pop_front();
  return result;
}

std::optional<Worker::TaskResult> Worker::take_task_result() {
  std::lock_guard lock(state_lock_);
  if (task_results_.empty()) return std::nullopt;
  TaskResult result = std::move(task_results_.front());
  task_results_.pop_front();
  return result;
}

void Worker::set_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_lock_);
  wake_ = std::move(wake);
}

// The callback runs under wake_lock_, so set_wake cannot replace it mid-call.
void Worker::wake() {
  std::lock_guard lock(wake_lock_);
  if (wake_) wake_();
}

bool Worker::work_waiting() const {
  return chat_state_ == ChatState::queued || pending_typing_ || !tasks_.empty() || closed_;
}

void Worker::run() {
  std::unique_lock lock(state_lock_);
  for (;;) {
    if (!work_waiting()) {
      // Cleared under the lock, while every submission sets it under the same lock, so a
      // submission during idle still ends the idle pass.
      work_.store(false);
      lock.unlock();
      try {
        runtime_->idle([this] { return work_.load(); });
      } catch (const std::exception& e) {
        log_line(std::string("[llama] idle failed: ") + e.what());
      } catch (...) {
        // Maintenance is optional work: whatever it threw, the queue must go on.
        log_line("[llama] idle failed: unknown error");
      }
      lock.lock();
    }
    // Also covers spurious wakeups, and idle returning while nothing waits.
    work_signal_.wait(lock, [this] { return work_waiting(); });
    if (closed_) {
      // The wake callback then runs with the state lock released.
      answer_closed();
      lock.unlock();
      wake();
      lock.lock();
      // A queued chat still passes through running and done: its cancel flag is set, so it ends
      // cancelled without running.
      if (chat_state_ == ChatState::queued) run_chat(lock);
      return;
    }
    if (chat_state_ == ChatState::queued) {
      // A queued chat wins, then a task, and typing runs only when neither is waiting.
      run_chat(lock);
    } else if (!tasks_.empty()) {
      run_task(lock);
    } else {
      run_typing(lock);
    }
  }
}

void Worker::answer_closed() {
  drop_typing("prefill replaced");
  // Every queued task gets its answer, whatever the result limit: the callers wait for these tickets.
  while (!tasks_.empty()) {
    task_results_.push_back(TaskResult::closed(tasks_.front().first, tasks_.front().second.kind));
    tasks_.pop_front();
  }
}

void Worker::run_chat(std::unique_lock<std::mutex>& lock) {
  chat_state_ = ChatState::running;
  ChatResult result;
  // Stays cancelled if cancel_ is set before the load or between the load and the chat.
  result.ticket = chat_result_.ticket;
  result.status = ChatResult::cancelled;
  const std::uint64_t ticket = result.ticket;
  Session::Chat chat = std::move(chat_);
  ChatCallback callback = std::move(chat_callback_);
  // Ownership moves into this frame, and the members are left empty for the next submission.
  chat_ = Session::Chat{};
  lock.unlock();

  // callback is captured by reference; relay only runs inside runtime_->chat below, while callback
  // is alive.
  const WorkerRuntime::Relay relay = [this, ticket, &callback](Session::Event event, std::string_view text,
                                                               const Session::Reply& reply) {
    if (cancel_.load()) return false;
    if (!callback) return true;
    // Setting cancel_ makes every later event stop at the first check.
    if (!callback(ticket, event, text, reply)) {
      cancel_.store(true);
      return false;
    }
    // Each accepted event wakes the owner so that it can poll the streamed text.
    wake();
    return true;
  };
  if (!cancel_.load()) {
    try {
      runtime_->load();
      if (!cancel_.load()) {
        result.reply = runtime_->chat(chat, relay);
        // A reply marked cancelled counts as cancelled even when the call returned normally.
        result.status = result.reply.cancelled ? ChatResult::cancelled : ChatResult::completed;
      }
    } catch (...) {
      result.status = ChatResult::failed;
      result.error = std::current_exception();
    }
  }
  try {
    // Memory is checked after every chat, including failed ones, and its error is kept apart from
    // the chat's error.
    result.memory = runtime_->check_memory();
  } catch (...) {
    result.memory_error = std::current_exception();
  }
  // Released before the lock is taken again, so their destructors do not run under it.
  callback = nullptr;
  chat = Session::Chat{};

  lock.lock();
  chat_result_ = std::move(result);
  chat_state_ = ChatState::done;
  lock.unlock();
  wake();
  lock.lock();
}

void Worker::run_task(std::unique_lock<std::mutex>& lock) {
  // run calls this only while tasks_ is non-empty, with the lock held.
  auto [ticket, task] = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();

  TaskResult result;
  result.ticket = ticket;
  result.kind = task.kind;
  const auto start = std::chrono::steady_clock::now();
  try {
    runtime_->load();
    switch (task.kind) {
      case Task::kind_reinstall:
        runtime_->reinstall(task.keep, task.body);
        break;
      case Task::kind_reset:
        runtime_->reset(task.body);
        break;
      case Task::kind_picture:
        result.picture = runtime_->inspect_picture(task.picture);
        break;
      case Task::kind_control:
        if (task.control == "acquire") {
          result.control = runtime_->acquire(task.lease, task.game_prompt, task.game);
        } else if (task.control == "release") {
          result.control = runtime_->release(task.lease);
        } else {
          // Any control string other than acquire or release is handled as a heartbeat.
          result.control = runtime_->heartbeat(task.lease);
        }
        break;
      default:  // 2, and every kind not listed, is a review pass
        result.review = runtime_->review(std::move(task.label), task.body.value_or(std::string()), task.mode);
        break;
    }
  } catch (...) {
    if (task.kind == Task::kind_control) {
      // A lease answers every failure, a failed model load included, as a 500 with the failure's text.
      result.control = LeaseReply{500, error_message(std::current_exception())};
    } else {
      result.error = std::current_exception();
    }
  }
  // The elapsed time includes the model load.
  result.elapsed_ms = ms_since(start);

  lock.lock();
  task_results_.push_back(std::move(result));
  lock.unlock();
  wake();
  lock.lock();
}

void Worker::run_typing(std::unique_lock<std::mutex>& lock) {
  TypingRequest request = std::move(*pending_typing_);
  pending_typing_.reset();
  typing_running_ = true;
  running_typing_ticket_ = request.ticket;
  // Earlier flags are cleared; only submissions made after this point can stop this run.
  superseded_.store(false);
  running_prefix_.clear();
  // Firm prefills leave running_prefix_ empty, so submit_typing and cancel_typing never flag them.
  if (request.soft) {
    if (request.context) running_prefix_ = request.context->words;
    running_prefix_ += request.text;
  }
  lock.unlock();

  TypingResult result;
  result.ticket = request.ticket;
  const bool soft = request.soft;
  const auto start = std::chrono::steady_clock::now();
  try {
    runtime_->load();
    result.typing = runtime_->prefill_typing(
        std::move(request.text), soft, [this, soft] { return soft && superseded_.load(); }, request.settled,
        std::move(request.context));
  } catch (...) {
    result.error = std::current_exception();
  }
  result.elapsed_ms = ms_since(start);

  lock.lock();
  typing_running_ = false;
  running_typing_ticket_ = 0;
  running_prefix_.clear();
  // Pushed whatever the backlog, since this run already counted toward the backlog when it was
  // admitted.
  typing_results_.push_back(std::move(result));
  lock.unlock();
  wake();
  lock.lock();
}

}  // namespace pimlet::llama
