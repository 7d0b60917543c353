/*
 * Polls one descriptor once for input; a negative timeout waits forever.
 */
#include "platform/fd_wait.h"

#include <poll.h>

namespace pimlet::platform {

bool wait_readable(int fd, int timeout_ms) noexcept {
  pollfd item{fd, POLLIN, 0};
  return ::poll(&item, 1, timeout_ms) == 1 && (item.revents & POLLIN) != 0;
}

}  // namespace pimlet::platform
