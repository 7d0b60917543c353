/*
 * Runs SmartTurn scoring on one runner thread that waits in run for a queued request or a warm-up.
 * Callers submit, request warm-ups, cancel and take results. submit, request_warm and cancel
 * expect the caller to hold mutex(), while close and take_result lock it themselves. Status moves
 * idle → queued → running → done, and take_result returns it to idle. The predictor runs outside
 * the lock with an atomic cancel flag. Without a predictor, or after a predictor failure when
 * fallback is allowed, a loudness heuristic answers instead. wake_ is called each time a result
 * becomes ready.
 */
#include "voice/smart_turn/smart_turn_worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/steady_clock.h"

namespace pimlet {
namespace {

// At 16 samples per millisecond, as durationMs below also assumes.
constexpr std::size_t tail_samples = 3'200;  // the last 200 ms
constexpr std::size_t frame_samples = 320;   // 20 ms

void set_message(SmartTurnResult& result, const char* text) {
  // Long messages are cut to the buffer size minus one, and the text is always null-terminated.
  const std::size_t n = std::min<std::size_t>(std::strlen(text), sizeof result.message - 1);
  std::memcpy(result.message, text, n);
  result.message[n] = '\0';
}

void store_stats(SmartTurnResult& result, const SmartTurnAudioStats& stats) {
  result.samples = stats.samples;
  result.speechMs = stats.speechMs;
  result.durationMs = stats.durationMs;
  result.rms = stats.rms;
  result.tailRms = stats.tailRms;
}

// Seconds to milliseconds, rounded to hundredths; for example, 0.0123456 s becomes 12.35 ms.
double round_ms(double seconds) { return std::round(seconds * 1000.0 * 100.0) / 100.0; }

SmartTurnResult empty_with(std::uint64_t ticket) {
  SmartTurnResult result;
  result.ticket = ticket;
  return result;
}

}  // namespace

SmartTurnWorker::SmartTurnWorker(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::steady_seconds(); };
}

std::uint64_t SmartTurnWorker::submit(const audio::AudioBlock& block) {
  // Returns 0 as a refusal when closed or not idle.
  if (closed_ || status_ != idle) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max())
    throw std::overflow_error("SmartTurn ticket exhausted");
  // A pending warm-up is dropped so the runner takes this request instead.
  warm_requested_ = false;
  request_ = block;
  const std::uint64_t ticket = next_ticket_++;
  // Preloaded with the new ticket, so a cancel before the runner starts still yields an emptied
  // result the host can match.
  result_ = empty_with(ticket);
  cancel_.store(false);
  status_ = queued;
  runner_signal_.notify_all();
  return ticket;
}

bool SmartTurnWorker::request_warm(double idle_budget_ms) {
  if (closed_ || status_ != idle || warm_running_) return false;
  warm_idle_budget_ms_ = idle_budget_ms;
  warm_requested_ = true;
  runner_signal_.notify_all();
  return true;
}

void SmartTurnWorker::cancel() {
  if (status_ == idle) return;
  cancel_.store(true);
  // While running, the request is only flagged and interrupted; the runner empties the result
  // itself when the predictor returns. When queued or done, the result is emptied at once, which
  // also discards a finished score.
  if (status_ == running && interrupt_) interrupt_(cancel_);
  if (status_ != running) {
    request_ = audio::AudioBlock();
    result_ = empty_with(result_.ticket);
    status_ = done;
    if (!closed_ && wake_) wake_();
  }
  runner_signal_.notify_all();
}

void SmartTurnWorker::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  warm_requested_ = false;
  cancel();
  runner_signal_.notify_all();
}

std::optional<SmartTurnResult> SmartTurnWorker::take_result() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != done) return std::nullopt;
  // Collecting a result returns the worker to idle, which is what lets the next submit be
  // accepted.
  status_ = idle;
  return result_;
}

void SmartTurnWorker::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void SmartTurnWorker::set_interrupt(Interrupt interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupt_ = std::move(interrupt);
}

void SmartTurnWorker::run(const Predictor& predictor, bool allow_fallback, const std::function<void()>& warm_up) {
  if (!predictor && !allow_fallback) throw std::invalid_argument("Missing SmartTurn processor");
  std::unique_lock<std::mutex> lock(mutex_);
  // Only one thread may serve as runner.
  if (runner_claimed_) throw std::logic_error("SmartTurn runner already claimed");
  runner_claimed_ = true;
  double last_activity = 0.0;
  for (;;) {
    if (closed_) return;
    runner_signal_.wait(lock, [this] { return closed_ || status_ == queued || warm_requested_; });
    // Each wake consumes any warm-up request, even when a queued scoring is what is served.
    warm_requested_ = false;
    if (closed_) return;

    if (status_ != queued) {
      // A warm-up: never within the idle budget of the last scoring or warm-up.
      if (!warm_up) continue;
      const double budget_ms = warm_idle_budget_ms_ <= 0.0 ? 100.0 : warm_idle_budget_ms_;
      // For example, an idle budget of 90 ms skips the warm-up unless at least 0.09 s have passed
      // since the last scoring or warm-up. A budget of zero or less means 100 ms.
      if (clock_() - last_activity < budget_ms / 1000.0) continue;
      warm_running_ = true;
      lock.unlock();
      try {
        warm_up();
      } catch (...) {
      }
      const double now = clock_();
      lock.lock();
      last_activity = now;
      warm_running_ = false;
      continue;
    }

    status_ = running;
    SmartTurnResult result = empty_with(result_.ticket);
    // The runner works on its own copy of the block outside the lock.
    const audio::AudioBlock block = request_;
    lock.unlock();
    const double start = clock_();
    const double inference_start = clock_();
    try {
      std::optional<float> value;
      bool heuristic = false;
      // When already cancelled, the predictor is skipped, nothing answers, and the result stays
      // empty.
      if (!cancel_.load()) {
        if (!predictor) {
          heuristic = true;
        } else {
          try {
            value = predictor(block, &cancel_);
          } catch (...) {
            // Without fallback the failure becomes a status-2 result carrying the message.
            if (!allow_fallback) throw;
            heuristic = true;
          }
        }
      }
      if (!cancel_.load() && (value || heuristic)) {
        double probability = value ? static_cast<double>(*value) : 0.0;
        if (heuristic) {
          const SmartTurnAudioStats stats = check_request(block.data(), block.size());
          store_stats(result, stats);
          result.heuristic = true;
          if (stats.samples == 0) {
            probability = 0.0;
          } else if (stats.speechMs < 120.0) {
            probability = 0.08;
          } else {
            probability = stats.tailRms < std::max(0.45 * stats.rms, 0.004) ? 0.92 : 0.18;
          }
        }
        if (!std::isfinite(probability) || probability < 0.0 || probability > 1.0)
          throw std::runtime_error("Invalid SmartTurn probability");
        const double now = clock_();
        result.workerMs = round_ms(now - start);
        result.inferenceMs = round_ms(now - inference_start);
        last_activity = now;
        // Stats are computed for model answers too, and out-of-range samples here turn a model
        // answer into a status-2 result.
        if (!heuristic) store_stats(result, check_request(block.data(), block.size()));
        result.probability = probability;
        result.status = 0;
      }
    } catch (const std::exception& e) {
      result = empty_with(result.ticket);
      result.status = 2;
      set_message(result, e.what());
    } catch (...) {
      result = empty_with(result.ticket);
      result.status = 2;
      set_message(result, "Unknown SmartTurn failure");
    }
    lock.lock();
    // A cancel at any point during the run empties whatever the run produced.
    if (cancel_.load()) result = empty_with(result.ticket);
    request_ = audio::AudioBlock();
    result_ = result;
    status_ = done;
    if (!closed_ && wake_) wake_();
  }
}

// Counts samples as speech in whole 320-sample frames whose mean square is at least 1.44e-4; a
// trailing partial frame is not counted. For example, 3,300 samples give 10 frames, 206.25 ms of
// duration, and a tail made of the last 3,200 samples.
SmartTurnAudioStats SmartTurnWorker::check_request(const float* samples, std::size_t count) {
  if (count > max_request_samples || (samples == nullptr && count > 0))
    throw std::invalid_argument("Invalid SmartTurn metadata audio");
  SmartTurnAudioStats stats;
  stats.samples = count;
  stats.durationMs = static_cast<double>(count) * 0.0625;
  if (count == 0) return stats;
  const std::size_t tail_count = std::min(count, tail_samples);
  const std::size_t tail_start = count - tail_count;
  double total = 0.0, frame = 0.0, tail = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = samples[i];
    // Written as a negated range test so that NaN also fails.
    if (!(v >= -1.0f && v <= 1.0f)) throw std::invalid_argument("Invalid normalized SmartTurn PCM");
    const float square = v * v;
    total += square;
    frame += square;
    if (i >= tail_start) tail += square;
    if ((i + 1) % frame_samples == 0) {
      const float mean_square = static_cast<float>(frame) / 320.0f;
      if (mean_square >= 1.44e-4) stats.speechMs += 20.0;
      frame = 0.0;
    }
  }
  stats.rms = std::sqrt(total / static_cast<double>(count));
  stats.tailRms = std::sqrt(tail / static_cast<double>(tail_count));
  return stats;
}

}  // namespace pimlet
