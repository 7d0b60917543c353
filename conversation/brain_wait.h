#pragma once

// A blocking wait for news from the brain, used where the conversation must wait on its own thread
// (the context install while it is built, the running reply when it is destroyed). While it lives it
// is the brain's wake callback; it removes that callback again however the wait is left.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pimlet {

class ConversationBrain;

class BrainWait {
 public:
  explicit BrainWait(ConversationBrain& brain);
  ~BrainWait();
  BrainWait(const BrainWait&) = delete;
  BrainWait& operator=(const BrainWait&) = delete;

  // True once the brain signalled since the last call (the signal is used up); false when the deadline
  // passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  void signal();

  ConversationBrain& brain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

}  // namespace pimlet
