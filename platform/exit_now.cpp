/*
 * Flushes standard error first, because _exit skips all stdio flushing.
 */
#include "platform/exit_now.h"

#include <unistd.h>

#include <cstdio>

namespace pimlet::platform {

void exit_now(int code) {
  std::fflush(stderr);
  _exit(code);
}

}  // namespace pimlet::platform
