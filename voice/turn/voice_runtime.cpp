/*
 * Runs the ASR queue runner and the SmartTurn worker on two std::async threads, while frames go
 * into the turn loop and results are drained on the caller's thread. An exception from push_frame
 * or poll closes the runtime before it is rethrown, so both threads are stopped and waited for.
 * close runs once: it closes the queue and the worker, waits for both tasks, then discards
 * leftover completions and the worker's last result.
 */
#include "voice/turn/voice_runtime.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "voice/smart_turn/smart_turn_host.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/voice_turn_loop.h"

namespace pimlet {
namespace {

constexpr std::size_t kFrame = 320;
constexpr int kCompletionsPerPoll = 4;

}  // namespace

VoiceRuntime::VoiceRuntime(QwenQueue& queue, SmartTurnWorker& worker, SmartTurnHost& host, VoiceTurnLoop& loop,
                           AsrProcessor transcribe, SmartTurnWorker::Predictor predictor, bool allow_fallback,
                           std::function<void()> warm_up)
    : queue_(queue), worker_(worker), host_(host), loop_(loop) {
  // With fallback allowed, the predictor may be empty.
  if (!transcribe || (!predictor && !allow_fallback)) throw std::invalid_argument("Voice runtime processors required");
  try {
    asr_task_ = std::async(std::launch::async, [&queue, transcribe = std::move(transcribe)] { queue.run(transcribe); });
    smart_task_ = std::async(std::launch::async,
                             [&worker, predictor = std::move(predictor), allow_fallback, warm_up = std::move(warm_up)] {
                               worker.run(predictor, allow_fallback, warm_up);
                             });
  } catch (...) {
    queue_.close();
    worker_.close();
    if (asr_task_.valid()) asr_task_.wait();
    throw;
  }
}

VoiceRuntime::~VoiceRuntime() { close(); }

void VoiceRuntime::push_frame(const float* frame, std::size_t count, double time) {
  if (closed_) throw std::logic_error("Voice runtime is closed");
  if (frame == nullptr || count != kFrame || !std::isfinite(time) || time <= 0)
    throw std::invalid_argument("Invalid voice frame");
  try {
    loop_.step_frame(frame, kFrame, time, loop_.classifier());
  } catch (...) {
    close();
    throw;
  }
}

std::uint64_t VoiceRuntime::poll(double now) {
  if (closed_) return 0;
  if (!std::isfinite(now) || now < 0) throw std::invalid_argument("Invalid voice polling budget/time");
  try {
    check_worker(asr_task_);
    check_worker(smart_task_);
    std::uint64_t applied = 0;
    // At most four completions per poll, which bounds the work done in one call.
    for (int i = 0; i < kCompletionsPerPoll; ++i) {
      std::optional<QwenQueue::Completion> done;
      {
        // The queue's mutex is held only for take, not while the loop applies the result.
        std::lock_guard lock(queue_.mutex());
        done = queue_.take();
      }
      if (!done) break;
      loop_.apply_asr_result(*done, now, done->decode_ms, done->queue_ms);
      ++applied;
    }
    if (host_.deliver(loop_.commit(), loop_.score_callbacks())) ++applied;
    return applied;
  } catch (...) {
    close();
    throw;
  }
}

void VoiceRuntime::check_worker(std::future<void>& task) {
  if (!task.valid()) return;
  if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  // After close, a finished task is expected and not reported.
  if (closed_) return;
  // get rethrows the task's exception; a task that returned normally while the runtime is open is
  // still an error.
  task.get();
  throw std::runtime_error("Voice worker stopped before runtime shutdown");
}

void VoiceRuntime::close() {
  if (closed_) return;
  closed_ = true;
  queue_.close();
  worker_.close();
  if (asr_task_.valid()) asr_task_.wait();
  if (smart_task_.valid()) smart_task_.wait();
  // Discards completions one at a time, taking the lock afresh on each pass.
  for (;;) {
    std::lock_guard lock(queue_.mutex());
    if (!queue_.take()) break;
  }
  worker_.take_result();  // locks the worker itself
}

}  // namespace pimlet
