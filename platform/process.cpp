#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace pimlet::platform {
namespace {

bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

bool ensure_standard_streams() {
  for (int fd : {1, 2}) {
    if (!is_closed(fd)) continue;
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0) return false;
    // open() takes the lowest free descriptor, which may already be the closed one.
    if (null_fd != fd) {
      const int moved = dup2(null_fd, fd);
      close(null_fd);
      if (moved != fd) return false;
    }
  }
  return true;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

}  // namespace pimlet::platform
