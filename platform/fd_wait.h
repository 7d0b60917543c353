#pragma once

namespace pimlet::platform {

// Waits up to timeout_ms for the descriptor to become readable; true when it is.
bool wait_readable(int fd, int timeout_ms) noexcept;

}  // namespace pimlet::platform
