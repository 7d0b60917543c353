#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {

// One scoring as it leaves the worker's slot. An empty result (cancelled, or no value) has status 1,
// every number 0 and keeps its ticket.
struct SmartTurnResult {
  std::uint64_t ticket = 0;
  std::int32_t status = 1;  // 0 scored, 1 no score, 2 failed
  double probability = 0.0;
  std::uint64_t samples = 0;
  double speechMs = 0.0;
  double durationMs = 0.0;
  double rms = 0.0;
  double tailRms = 0.0;
  double workerMs = 0.0;
  double inferenceMs = 0.0;
  bool heuristic = false;
  char message[512] = {};
};

struct SmartTurnAudioStats {
  std::uint64_t samples = 0;
  double speechMs = 0.0;
  double durationMs = 0.0;
  double rms = 0.0;
  double tailRms = 0.0;
};

// The single request slot between the SmartTurn host (transport thread) and the SmartTurn runner.
// One mutex guards everything but the cancel flag, which the predictor reads without it.
class SmartTurnWorker {
 public:
  enum Status : std::int32_t { idle = 0, queued = 1, running = 2, done = 3 };

  // Scores the block; may stop early when the flag is set. Empty means no value.
  using Predictor = std::function<std::optional<float>(const audio::AudioBlock&, const std::atomic<bool>*)>;
  // Seconds of a monotonic clock; tests give their own.
  using Clock = std::function<double()>;
  // Stops the predictor's run in progress for this (already set) flag, for a model that cannot look
  // at the flag while it runs. Called under mutex(), so it must not block.
  using Interrupt = std::function<void(const std::atomic<bool>&)>;

  explicit SmartTurnWorker(Clock clock = {});
  SmartTurnWorker(const SmartTurnWorker&) = delete;
  SmartTurnWorker& operator=(const SmartTurnWorker&) = delete;

  // The caller holds mutex(). Ticket of the queued request, 0 when closed or busy. Throws
  // overflow_error "SmartTurn ticket exhausted".
  std::uint64_t submit(const audio::AudioBlock& block);
  // The caller holds mutex(). False while closed, busy or warming up.
  bool request_warm(double idle_budget_ms);
  // The caller holds mutex(). A queued or finished request becomes an empty result at once; a
  // running one is interrupted and emptied by the runner when it ends.
  void cancel();

  void close();
  std::optional<SmartTurnResult> take_result();
  void set_wake(std::function<void()> wake);
  void set_interrupt(Interrupt interrupt);

  // The runner loop until close. Throws invalid_argument "Missing SmartTurn processor" and
  // logic_error "SmartTurn runner already claimed".
  void run(const Predictor& predictor, bool allow_fallback, const std::function<void()>& warm_up);

  // Size, speech time and levels of normalised audio. Throws invalid_argument "Invalid SmartTurn
  // metadata audio" and "Invalid normalized SmartTurn PCM".
  static SmartTurnAudioStats check_request(const float* samples, std::size_t count);

  std::mutex& mutex() { return mutex_; }
  // Under mutex(), for the host and tests.
  std::int32_t status() const { return status_; }
  std::uint64_t request_ticket() const { return result_.ticket; }
  bool closed() const { return closed_; }
  bool runner_claimed() const { return runner_claimed_; }
  bool warm_requested() const { return warm_requested_; }
  double warm_idle_budget_ms() const { return warm_idle_budget_ms_; }

  // Largest probe the heuristic and the statistics accept (8.15 s).
  static constexpr std::size_t max_request_samples = 130'400;

 private:
  std::int32_t status_ = idle;
  bool closed_ = false;
  bool runner_claimed_ = false;
  bool warm_running_ = false;
  double warm_idle_budget_ms_ = 0.0;
  bool warm_requested_ = false;
  std::uint64_t next_ticket_ = 1;
  audio::AudioBlock request_;
  SmartTurnResult result_;
  std::atomic<bool> cancel_{false};
  std::function<void()> wake_;
  Interrupt interrupt_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable runner_signal_;
};

}  // namespace pimlet
