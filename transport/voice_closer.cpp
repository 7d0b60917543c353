/*
 * Runs one thread that destroys handed-over voice endpoints. Close queues an endpoint under the
 * mutex and wakes the thread, which swaps out the whole batch and destroys it with the lock
 * released, so close never waits on a teardown.
 */
#include "transport/voice_closer.h"

#include <utility>

#include "platform/thread_name.h"

namespace pimlet::win {

VoiceCloser::VoiceCloser() {
  thread_ = std::thread([this] { run(); });
}

VoiceCloser::~VoiceCloser() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
}

void VoiceCloser::close(std::unique_ptr<VoiceEndpoint> endpoint) {
  if (!endpoint) return;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(endpoint));
  }
  work_ready_.notify_one();
}

void VoiceCloser::run() {
  platform::set_thread_name("pimlet voice closer");
  std::unique_lock lock(mutex_);
  for (;;) {
    // Pending teardowns are finished before stopping: each holds worker threads to join.
    if (pending_.empty()) {
      // Stops only once the queue is empty; a wake with nothing queued just waits again.
      if (stop_) return;
      work_ready_.wait(lock);
      continue;
    }
    std::vector<std::unique_ptr<VoiceEndpoint>> batch;
    batch.swap(pending_);
    lock.unlock();
    for (auto& endpoint : batch) endpoint.reset();
    lock.lock();
  }
}

}  // namespace pimlet::win
