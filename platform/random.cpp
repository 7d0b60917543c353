/*
 * Loops on getrandom, retrying when a signal interrupts it and continuing after short reads until
 * the buffer is full.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <cerrno>

namespace pimlet::platform {

bool fill_random(void* buffer, std::size_t size) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pimlet::platform
