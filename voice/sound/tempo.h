#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {

// The beat of a stretch of music.
struct TempoResult {
  double period = 0;    // s
  double bpm = 0;       // rounded to 0.1
  double phase = 0;     // s, first beat after the window start, rounded to 0.001
  double duration = 0;  // s, rounded to 0.1
  std::int32_t bpm_rounded = 0;
  std::int32_t beats = 0;       // whole beats from the phase to the window end
  std::int32_t confidence = 0;  // 0..100
  bool ok = false;              // false when the analysis found nothing
};

// A finished request as the session takes it.
struct TempoOutcome {
  std::uint64_t ticket = 0;
  std::uint64_t end_sample = 0;  // ring position just after the window
  double audio_time = 0;         // ms, time of the window's end
  double window_start = 0;       // ms
  double analysis_ms = 0;
  bool cancelled = false;
  TempoResult result;
};

// The music-beat estimator: a thread of its own with one request slot. The analysis runs without
// the lock on scratch arrays sized once from the capacity.
class Tempo {
 public:
  enum Status : std::int32_t { idle = 0, queued = 1, running = 2, done = 3 };

  // Throws std::invalid_argument "Tempo capacity must hold at least two seconds" below 32,000
  // samples and std::length_error "Tempo frame capacity is too large" at 2^39 or more.
  explicit Tempo(std::uint64_t capacity);
  ~Tempo();
  Tempo(const Tempo&) = delete;
  Tempo& operator=(const Tempo&) = delete;

  // Beat period and phase of n samples from their energy envelope; ok false when nothing is found.
  TempoResult analyse(const float* samples, std::uint64_t n);

  void close();
  // A queued or finished request becomes done and cancelled at once; a running one when it ends.
  void cancel();
  // Called on the worker thread, with the lock held, when a result is ready.
  void set_wake(std::function<void()> wake);
  // The finished request, returning the slot to idle; none unless it is done.
  std::optional<TempoOutcome> take_result();

  Status status() const;
  // Waits until the slot is done or the worker closed, up to the timeout; true when done.
  bool wait_done(std::chrono::milliseconds timeout) const;
  std::uint64_t capacity() const { return capacity_; }

 private:
  friend class TempoFeed;
  struct Peak {
    std::int64_t index;
    float strength;
  };
  void cancel_locked();
  void run();

  std::uint64_t capacity_;
  std::vector<float> energies_, onsets_;
  std::vector<Peak> peaks_, all_peaks_;
  std::vector<double> histogram_, autocorrelation_, comb_;
  Status status_ = idle;
  bool closed_ = false;
  bool cancel_ = false;
  std::function<void()> wake_;
  std::uint64_t next_ticket_ = 1;
  audio::AudioBlock request_audio_;
  TempoOutcome request_;  // request fields, then the stored outcome
  mutable std::mutex mutex_;
  std::condition_variable runner_cv_;
  mutable std::condition_variable done_cv_;
  std::thread thread_;
};

}  // namespace pimlet
