#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "speech/engine/engine_settings.h"
#include "speech/engine/stage_recorder.h"

namespace pimlet::pocket_tts {

using LatentFrame = std::array<float, 32>;

// The hand-off between the latent generation thread and the decoding loop of one sentence. Everything
// is guarded by the mutex; the generation thread wakes the waiter after each frame and when it ends.
struct LatentQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<LatentFrame> frames;
  bool stop = false;           // set by the decoding side to end generation early
  bool done = false;           // set by the generation thread when it has finished, also after a failure
  std::exception_ptr failure;  // a failed step, for the decoding side to rethrow
};

// The body of the latent generation thread over a generator with can_continue() and
// next_latent(float*). A step that throws is kept in the queue with done set, for the request thread
// to rethrow after joining; it never leaves the thread.
template <class Generator>
void latent_thread_main(StageRecorder& stages, Generator& generator, LatentQueue& queue) {
  raise_synthesis_thread_priority();
  stages.mark("gen_thread_start");
  try {
    bool first = true;
    while (generator.can_continue()) {
      {
        std::lock_guard lock(queue.mutex);
        if (queue.stop) return;
      }
      LatentFrame frame;
      if (!generator.next_latent(frame.data())) break;
      if (first) stages.mark("first_latent_ready");
      first = false;
      {
        std::lock_guard lock(queue.mutex);
        if (queue.stop) return;
        queue.frames.push_back(frame);
      }
      queue.wake.notify_one();
    }
  } catch (...) {
    {
      std::lock_guard lock(queue.mutex);
      queue.failure = std::current_exception();
      queue.done = true;
    }
    queue.wake.notify_one();
    return;
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.done = true;
  }
  queue.wake.notify_one();
}

}  // namespace pimlet::pocket_tts
