#pragma once

// The worker side of one voice session: the ASR runner and the SmartTurn runner on threads of their
// own, frames into the turn loop and finished work back out of it. Constructor, push_frame, poll and
// close run on the transport thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>

#include "voice/smart_turn/smart_turn_worker.h"
#include "voice/turn/asr_job.h"

namespace pimlet {

class QwenQueue;
class SmartTurnHost;
class VoiceTurnLoop;

class VoiceRuntime {
 public:
  // Throws invalid_argument "Voice runtime processors required" without a transcription function, or
  // without a predictor when the worker may not fall back.
  VoiceRuntime(QwenQueue& queue, SmartTurnWorker& worker, SmartTurnHost& host, VoiceTurnLoop& loop,
               AsrProcessor transcribe, SmartTurnWorker::Predictor predictor, bool allow_fallback,
               std::function<void()> warm_up);
  VoiceRuntime(const VoiceRuntime&) = delete;
  VoiceRuntime& operator=(const VoiceRuntime&) = delete;
  ~VoiceRuntime();

  void push_frame(const float* frame, std::size_t count, double time);
  // Finished ASR jobs (four at most) and a SmartTurn score applied to the loop; how many.
  std::uint64_t poll(double now);
  void close();
  // Rethrows a task's failure, or reports a task that ended while the runtime is open.
  void check_worker(std::future<void>& task);

  bool closed() const { return closed_; }

 private:
  QwenQueue& queue_;
  SmartTurnWorker& worker_;
  SmartTurnHost& host_;
  VoiceTurnLoop& loop_;
  std::future<void> asr_task_;
  std::future<void> smart_task_;
  bool closed_ = false;
};

}  // namespace pimlet
