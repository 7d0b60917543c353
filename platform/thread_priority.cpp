#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace pimlet::platform {

bool raise_thread_priority() noexcept {
  // On Linux the nice value belongs to the thread (its task id), not the whole process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, tid, current - 1) == 0;
}

}  // namespace pimlet::platform
