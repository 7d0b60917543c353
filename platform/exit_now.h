#pragma once

namespace pimlet::platform {

// Ends the process at once with `code` after flushing standard error: no destructors, no handlers.
[[noreturn]] void exit_now(int code);

}  // namespace pimlet::platform
