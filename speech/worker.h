#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "speech/audio_queue.h"
#include "speech/engine/pocket_engine.h"
#include "speech/policy.h"
#include "speech/scripted_clips.h"

namespace pimlet::pocket {

// The speech thread: one prepared job at a time, spoken from a scripted clip or streamed through the
// synthesiser (built on the first synthesised job), written into the audio queue under the reply's
// epoch. The outcome waits until taken; the wake callback runs after every chunk and every outcome.
class Worker {
 public:
  struct Settings {
    std::string models_dir;
    std::string voices_dir;
    bool soura = false;
    std::filesystem::path clips_base;
    std::uint64_t queue_capacity = 16;
  };

  struct Job {
    AudioQueue::Epoch epoch;
    std::uint64_t segment = 0;
    Policy::Plan plan;
  };

  struct JobResult {
    AudioQueue::Epoch epoch;
    std::uint64_t segment = 0;
    bool cancelled = false;  // the audio did not finish: cancelled or refused
    std::exception_ptr error;
  };

  // Loads the clips (their errors propagate) and starts the thread.
  explicit Worker(Settings settings);
  // Cancels, closes the queue (releasing a blocked push) and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // A new epoch for a reply. Throws std::logic_error while a job is pending, running or untaken.
  AudioQueue::Epoch begin(std::uint64_t reply);
  // False when stopping, cancelled, another epoch, or a job already exists. Throws on a plan beyond
  // the limits.
  bool submit(const AudioQueue::Epoch& epoch, std::uint64_t segment, Policy::Plan plan);
  void cancel(const AudioQueue::Epoch& epoch);
  std::optional<JobResult> take_result();
  void set_wake(std::function<void()> wake);

  std::optional<Policy::Plan> prepare(const Policy& policy, std::string_view text,
                                      const Policy::Options& options) const;

  AudioQueue& queue() { return queue_; }
  const ScriptedClips& clips() const { return clips_; }

 private:
  void run();
  void run_job(const Job& job, JobResult& result, const std::function<void()>& wake);

  Settings settings_;
  ScriptedClips clips_;
  AudioQueue queue_;
  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::optional<Job> pending_;
  std::function<void()> wake_;
  std::optional<JobResult> outcome_;
  AudioQueue::Epoch current_;
  bool running_ = false;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::unique_ptr<Engine> engine_;  // the thread's own
  std::thread thread_;
};

}  // namespace pimlet::pocket
