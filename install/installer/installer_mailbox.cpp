#include "install/installer/installer_mailbox.h"

#include <utility>

namespace pimlet {

bool InstallerMailbox::post(MailboxPost post) {
  if (!valid()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    queue_.push_back(std::move(post));
  }
  signal_.set();
  return true;
}

void InstallerMailbox::dispatch() {
  signal_.take();
  std::deque<MailboxPost> ready;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ready.swap(queue_);
  }
  // A post may tear the installer down (the finish sink closes the dialog); the ones after it then
  // see their closed flag and are skipped.
  for (MailboxPost& post : ready) {
    if (post.closed != nullptr && post.closed->load()) continue;
    if (post.run) post.run();
  }
}

void InstallerMailbox::wake() {
  if (valid()) signal_.set();
}

void InstallerMailbox::close() {
  std::deque<MailboxPost> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace pimlet
