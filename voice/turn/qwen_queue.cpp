/*
 * A fixed-capacity ring of ASR job slots shared between the turn logic and a single worker thread.
 * submit copies a validated job into the slot after the last occupied one and returns its ticket.
 * run, on the one claimed worker, picks the first queued slot, calls the processor outside the
 * lock, and marks the slot done. take frees slots from the head only, so completions leave in
 * submission order even when a later job finishes first. cancel and close mark slots cancelled and
 * wake the waiters.
 */
#include "voice/turn/qwen_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "text/code_units.h"
#include "text/process_clock.h"

namespace pimlet {

namespace {

constexpr std::size_t kMinSamples = 160;
constexpr std::size_t kMaxTurnId = 256;
constexpr std::size_t kMaxContext = 65536;
constexpr std::size_t kMaxLanguage = 1024;
constexpr std::uint64_t kMaxTokens = 4096;
// What one completion may carry back; more is a runaway decode, not a transcript.
constexpr std::size_t kMaxText = 65536;
// A failure message is kept for the log, not for the page: a bounded head of it is enough.
constexpr std::size_t kMaxError = 4096;
constexpr const char* kUnknownFailure = "unknown ASR worker failure";

// An empty or null message becomes the fixed fallback text. Any other message is cut to a head of
// at most kMaxError.
std::string failure_message(const char* what) {
  if (what == nullptr || *what == '\0') return kUnknownFailure;
  return std::string(utf8_head(what, kMaxError));
}

double now_ms() { return static_cast<double>(performance_counter()) * ms_per_tick(); }

// A job needs audio of kMinSamples up to max_samples, a non-empty id of at most kMaxTurnId,
// bounded context and language, token counts of at most kMaxTokens, a finite temperature of 0 or
// more, and a repetition penalty of 1 or more.
bool job_valid(const QwenJob& job, std::size_t max_samples) {
  const auto& o = job.options;
  return job.audio.data() != nullptr && job.audio.size() >= kMinSamples && job.audio.size() <= max_samples &&
         !job.turn_id.empty() && job.turn_id.size() <= kMaxTurnId && o.context.size() <= kMaxContext &&
         (!o.language || o.language->size() <= kMaxLanguage) && o.max_new_tokens <= kMaxTokens &&
         o.no_repeat_ngram_size <= kMaxTokens && std::isfinite(o.temperature) && o.temperature >= 0.0F &&
         std::isfinite(o.repetition_penalty) && o.repetition_penalty >= 1.0F;
}

}  // namespace

QwenQueue::QwenQueue(std::size_t capacity, std::size_t max_samples)
    : slots_(std::make_unique<Slot[]>(capacity)), capacity_(capacity), max_samples_(max_samples) {}

void QwenQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// Returns 0 when the queue is closed or full; cancel treats ticket 0 as no ticket. Every slot
// field is reset here because the slot may still hold leftovers of an earlier job.
std::uint64_t QwenQueue::submit(const QwenJob& job) {
  if (!job_valid(job, max_samples_)) throw std::invalid_argument("invalid ASR queue request");
  QwenJob copy = job;  // outside the lock: copying the context and id may allocate
  std::lock_guard lock(mutex_);
  if (closed_ || count_ == capacity_) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("ASR ticket exhausted");
  // This is the slot after the last occupied one: with capacity 4, head 3 and count 2 it is slot
  // 1.
  Slot& slot = slots_[(head_ + count_) % capacity_];
  slot.job = std::move(copy);
  slot.ticket = next_ticket_++;
  slot.cancel.store(false);
  slot.state = SlotState::queued;
  slot.outcome = Outcome::transcribed;
  slot.text.clear();
  slot.error.clear();
  slot.submitted_ms = now_ms();
  slot.decode_ms = 0.0;
  slot.queue_ms = 0.0;
  ++count_;
  work_ready_.notify_one();
  return slot.ticket;
}

// Only the head slot is handed out, and only once it is done. A later job that finished first
// waits until the head is done.
std::optional<QwenQueue::Completion> QwenQueue::take() {
  if (count_ == 0) return std::nullopt;
  Slot& slot = slots_[head_];
  if (slot.state != SlotState::done) return std::nullopt;
  Completion done{slot.ticket,    slot.job.identity, std::move(slot.job.turn_id), slot.outcome, std::move(slot.text),
                  slot.decode_ms, slot.queue_ms,     std::move(slot.error)};
  slot.job = QwenJob{};
  slot.state = SlotState::free;
  slot.ticket = 0;
  slot.cancel.store(false);
  slot.outcome = Outcome::transcribed;
  slot.text.clear();
  slot.error.clear();
  slot.submitted_ms = slot.decode_ms = slot.queue_ms = 0.0;
  head_ = (head_ + 1) % capacity_;
  --count_;
  slot_freed_.notify_all();
  return done;
}

// Called with mutex_ held. A queued or done slot becomes a finished cancellation at once and drops
// its audio. A running slot only gets the flag, which run reads after the processor returns.
void QwenQueue::cancel_slot(Slot& slot) {
  slot.cancel.store(true);
  if (slot.state == SlotState::queued || slot.state == SlotState::done) {
    slot.state = SlotState::done;
    slot.outcome = Outcome::cancelled;
    slot.job.audio = audio::AudioBlock{};
    slot.text.clear();
    slot.error.clear();
  }
  if (wake_ && !closed_ && count_ > 0 && slots_[head_].state == SlotState::done) wake_();
}

// Only occupied slots are searched, so a ticket that has already been taken returns false.
bool QwenQueue::cancel(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == 0) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& slot = occupied(i);
    if (slot.ticket != ticket) continue;
    cancel_slot(slot);
    work_ready_.notify_all();
    slot_freed_.notify_all();
    return true;
  }
  return false;
}

// Every occupied slot is cancelled. With closed_ set, cancel_slot no longer calls wake_, and run
// returns at its next wake-up.
void QwenQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (std::size_t i = 0; i < count_; ++i) cancel_slot(occupied(i));
  work_ready_.notify_all();
  slot_freed_.notify_all();
}

void QwenQueue::run(const AsrProcessor& processor) {
  if (!processor) throw std::invalid_argument("missing ASR processor");
  std::unique_lock lock(mutex_);
  if (runner_claimed_) throw std::logic_error("ASR queue already has a runner");
  runner_claimed_ = true;
  for (;;) {
    Slot* slot = nullptr;
    work_ready_.wait(lock, [&] {
      if (closed_) return true;
      for (std::size_t i = 0; i < count_; ++i) {
        if (occupied(i).state == SlotState::queued) {
          slot = &occupied(i);
          return true;
        }
      }
      return false;
    });
    if (closed_) return;
    // Marking the slot running before unlocking makes cancel_slot leave its fields to this thread.
    slot->state = SlotState::running;
    slot->queue_ms = std::max(0.0, now_ms() - slot->submitted_ms);
    lock.unlock();

    // Nobody else writes a running slot: cancel only sets the atomic flag.
    Outcome outcome = Outcome::failed;
    std::string text;
    std::string error;
    const double started = now_ms();
    try {
      QwenTranscription result = processor(slot->job, &slot->cancel);
      // An over-long answer counts as a failure with no error text. Processor status 2 counts as
      // cancelled.
      if (result.text.size() > kMaxText || result.tokens.size() > kMaxTokens) {
        outcome = Outcome::failed;
      } else if (result.status == 2) {
        outcome = Outcome::cancelled;
      } else {
        outcome = Outcome::transcribed;
        text = std::move(result.text);
      }
    } catch (const std::exception& e) {
      outcome = Outcome::failed;  // a failed decode is a result, never the runner's end
      error = failure_message(e.what());
    } catch (...) {
      outcome = Outcome::failed;
      error = kUnknownFailure;
    }
    const double decode_ms = std::max(0.0, now_ms() - started);
    // The pool slot goes back as soon as the job is done, outside the lock.
    audio::AudioBlock released;
    lock.lock();
    // A cancel flag seen now wins over any outcome, so a job cancelled mid-decode reports
    // cancelled even if it transcribed. Text is kept only for a transcription, and the error only
    // for a failure.
    if (slot->cancel.load() || outcome == Outcome::cancelled) outcome = Outcome::cancelled;
    if (outcome != Outcome::transcribed) text.clear();
    if (outcome != Outcome::failed) error.clear();
    released.swap(slot->job.audio);
    slot->outcome = outcome;
    slot->text = std::move(text);
    slot->error = std::move(error);
    slot->decode_ms = decode_ms;
    slot->state = SlotState::done;
    slot_freed_.notify_all();
    if (wake_ && !closed_) wake_();
  }
}

// Submits only if the preparation still matches the pending request by identity and turn counter;
// otherwise it throws logic_error. Release empties the preparation's audio and context on every
// exit. The pending request is cleared when the queue refuses the job (ticket 0) or anything
// throws.
std::uint64_t QwenQueue::submit_prepared(AsrResultState& asr_state, AsrPreparation& preparation,
                                         QwenTranscriptionOptions& options) {
  const std::uint64_t identity = preparation.request.identity;
  // The preparation's audio and context never outlive this call.
  struct Release {
    AsrPreparation& p;
    ~Release() {
      p.audio = audio::AudioBlock{};
      p.context.clear();
      p.context.shrink_to_fit();
    }
  } release{preparation};
  try {
    const AsrRequest* pending = asr_state.has_pending ? &asr_state.pending : nullptr;
    if (preparation.state != 0 || !preparation.has_request || pending == nullptr || pending->identity != identity ||
        pending->turn_counter != preparation.request.turn_counter) {
      throw std::logic_error("ASR preparation is not current");
    }
    options.context = std::move(preparation.context);
    // The caller's options are moved from here, and submit copies the job again after validating
    // it.
    QwenJob job{asr_state.turn_id, identity, std::move(preparation.audio), std::move(options)};
    const std::uint64_t ticket = submit(job);
    if (ticket == 0) asr_state.clear_pending(identity);
    return ticket;
  } catch (...) {
    asr_state.clear_pending(identity);
    throw;
  }
}

}  // namespace pimlet
