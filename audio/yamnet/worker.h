#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/yamnet/class_map.h"
#include "audio/yamnet/model.h"
#include "ear/pcm/audio_buffer_pool.h"

namespace pimlet {
class YamnetFeed;
}

namespace pimlet::yamnet {

// What one request gave. Ticket, audio time and end sample come from the submitter and survive every
// reset; an empty result is all zero except state 1.
struct Result {
  std::uint64_t ticket = 0;
  double audio_time = 0;  // ms, session clock at submission
  std::uint64_t end_sample = 0;
  double step_ms = 0;
  double classify_ms = 0;  // 0 when nothing was classified
  double rms = 0;          // of the whole request
  std::int32_t state = 1;  // 0 scored, 1 empty, 2 failed
  bool gated = false;
  bool has_classifier = false;
  bool has_scores = false;
  std::uint64_t window_samples = 0;
  std::uint64_t event_count = 0, top_count = 0, detected_count = 0;
  std::array<float, kClasses> event_scores{};
  std::array<TopClass, kTopClasses> top{};
  std::array<std::uint64_t, kClasses> detected{};
  float transient_score = 0;
  bool transient = false;
  std::array<char, 256> message{};  // failures only, NUL-terminated

  // An empty result that keeps this one's ticket, audio time and end sample.
  Result emptied() const;
};

// The classifier: 16 kHz samples in, 521 scores out (valid until its next call).
using Classifier = std::function<View(View)>;

// One voice session's classifier thread with a single request slot. The transport thread submits
// through the session's YamnetFeed and collects the result; nothing from a request escapes the thread.
class Worker {
 public:
  enum Status : std::int32_t { idle = 0, queued = 1, running = 2, done = 3 };

  Worker(ClassMap map, Classifier classifier);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Final: cancels the request and ends the thread at its next wait; notify is no longer called.
  void close();
  // Drops the request: a queued or finished one at once (status done, empty result), a running one
  // when its step ends.
  void cancel();

  // Stores a request when the worker is open and idle: returns its ticket, or 0 when the worker is
  // busy or closed. Throws std::overflow_error "YAMNet ticket exhausted" at the last ticket.
  std::uint64_t store_request(audio::AudioBlock block, double audio_time, std::uint64_t end_sample);

  // Called on the worker thread, with the worker's mutex held, whenever a result is stored: it must
  // not take that mutex. Installed by the transport thread.
  void set_notify(std::function<void()> notify);

  // The class names and events never change once the worker has the map, so the transport thread may
  // read them while a request runs; the pooling scratch belongs to the worker thread.
  const ClassMap& class_map() const { return map_; }

  Status status() const;
  // The slot's result as it stands.
  Result result() const;
  // Waits until the slot is done or the worker closed, up to the timeout; true when done.
  bool wait_done(std::chrono::milliseconds timeout) const;

  // The request step on the worker thread (public for tests of the step alone).
  const ScoreRecord& score(View request);
  void classify_events(View window);

 private:
  friend class ::pimlet::YamnetFeed;
  void cancel_locked();
  void run();

  ClassMap map_;
  Classifier classifier_;
  Status status_ = idle;
  bool closed_ = false;
  std::function<void()> notify_;
  std::uint64_t ticket_counter_ = 1;
  audio::AudioBlock request_;
  Result slot_;
  std::atomic<bool> cancel_flag_{false};
  mutable std::mutex mutex_;
  std::condition_variable request_cv_;
  mutable std::condition_variable done_cv_;
  std::thread thread_;
};

}  // namespace pimlet::yamnet
