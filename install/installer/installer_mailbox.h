#pragma once

// How the installer's worker reaches the dialog: functions queued for the thread that owns the
// dialog, whose loop waits on the mailbox's wake signal and then dispatches them there.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/event_wait.h"

namespace pimlet {

// One queued function and the flag that, once set, keeps it from running.
struct MailboxPost {
  const std::atomic<bool>* closed = nullptr;
  std::function<void()> run;
};

class InstallerMailbox {
 public:
  InstallerMailbox() = default;
  InstallerMailbox(const InstallerMailbox&) = delete;
  InstallerMailbox& operator=(const InstallerMailbox&) = delete;

  // False when the wake signal could not be made; nothing can then be posted.
  bool valid() const { return signal_.valid(); }
  // Becomes readable when posts are waiting.
  int wake_fd() const { return signal_.fd(); }

  // Queues the post and wakes the owner's loop. False, and the post is dropped unrun, when the
  // mailbox is closed or not valid.
  bool post(MailboxPost post);
  // On the owner's thread: runs every queued post, in order, whose closed flag is still clear.
  void dispatch();
  // Wakes the owner's loop without a post, also once closed.
  void wake();
  // Drops whatever is queued without running it and refuses every later post.
  void close();

 private:
  platform::WakeSignal signal_;
  std::mutex lock_;
  std::deque<MailboxPost> queue_;
  bool closed_ = false;
};

}  // namespace pimlet
