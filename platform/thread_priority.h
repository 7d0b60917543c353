#pragma once

namespace pimlet::platform {

// Asks for a slightly higher scheduling priority for the calling thread (one nice step). Needs
// CAP_SYS_NICE or a raised RLIMIT_NICE; false, and nothing changes, without them.
bool raise_thread_priority() noexcept;

}  // namespace pimlet::platform
