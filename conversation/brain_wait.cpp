#include "conversation/brain_wait.h"

#include "conversation/conversation_brain.h"

namespace pimlet {

BrainWait::BrainWait(ConversationBrain& brain) : brain_(brain) {
  brain_.set_wake([this] { signal(); });
}

BrainWait::~BrainWait() {
  // The worker calls its wake callback under its own lock, so once this returns it no longer sees us.
  try {
    brain_.set_wake({});
  } catch (...) {
    // Only a brain that is already gone refuses; it calls nobody any more.
  }
}

bool BrainWait::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool signalled = changed_.wait_until(lock, deadline, [this] { return done_; });
  done_ = false;
  return signalled;
}

void BrainWait::signal() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace pimlet
