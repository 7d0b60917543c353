#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace pimlet::test {

// A wake callback for the speech worker that tests wait on instead of polling: `seen` before checking
// for work, `wait_after(seen)` until a later wake (or a generous time-out, which fails the test's check).
class SpeechWaker {
 public:
  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++wakes_;
      }
      cv_.notify_all();
    };
  }
  std::uint64_t seen() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  bool wait_after(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return wakes_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t wakes_ = 0;
};

}  // namespace pimlet::test
