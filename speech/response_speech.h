#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversation/reply_pipeline.h"
#include "speech/audio_queue.h"
#include "speech/policy.h"
#include "speech/worker.h"

namespace pimlet::pocket {

// The speech of the companion's replies, driven from the conversation's thread: `feed` takes a reply's
// begin, text segments and stops, `drain` hands back audio and state changes. One reply at a time and
// at most one segment in flight; a segment offered while one is spoken is refused as busy.
class ResponseSpeech {
 public:
  static constexpr std::int32_t segment_begin = 0;
  static constexpr std::int32_t audio = 1;
  static constexpr std::int32_t segment_end = 2;
  static constexpr std::int32_t failure = 3;
  static constexpr std::int32_t stopped = 4;

  static constexpr int taken = 0;
  static constexpr int busy = 1;
  static constexpr int ignored = 2;

  // The pointers are valid only during the consumer call.
  struct Event {
    std::int32_t kind = 0;
    std::uint64_t reply = 0;
    std::uint64_t segment = 0;
    const Policy::Plan* plan = nullptr;
    const std::int16_t* samples = nullptr;
    std::size_t count = 0;
    std::exception_ptr error;
  };
  using Consumer = std::function<void(const Event&)>;

  ResponseSpeech(Policy::Settings policy, Worker::Settings worker);

  // 0 taken, 1 busy (offer it and everything after it again after a drain), 2 ignored.
  int feed(const ResponseItem& item, const Policy::Options& options);
  // Never waits for audio.
  void drain(const Consumer& consumer);

  // Speech of a fed reply is in progress: a segment in flight or a stop report owed.
  bool active() const { return busy_ || stop_pending_; }

  Worker& worker() { return worker_; }
  const Policy& policy() const { return policy_; }

 private:
  void drain_locked(const Consumer& consumer);

  Policy policy_;
  Worker worker_;
  AudioQueue::Epoch epoch_;
  std::optional<Policy::Plan> plan_;
  std::optional<Worker::JobResult> outcome_;
  std::array<std::int16_t, AudioQueue::kChunkSamples> buffer_{};
  std::uint64_t reply_ = 0;
  std::uint64_t job_segment_ = 0;
  std::uint64_t next_segment_ = 0;
  bool busy_ = false;
  bool stopped_ = false;
  bool end_seen_ = false;
  bool stop_pending_ = false;
  bool in_call_ = false;
};

// A segment's text made ready for planning: UTF-8, the speech normal form, then spelled letters
// joined ("U.S.A.F." to "USAF.") and underscores dropped.
std::string prepare_segment_text(std::u16string_view text);

}  // namespace pimlet::pocket
