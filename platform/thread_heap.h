#pragma once

#include <cstddef>

namespace pimlet::platform {

// Opens the calling thread's heap to hold `bytes` and touches it, then frees it for the thread's own
// later use: a latency-bound thread's first burst of work then finds the memory ready. The memory
// stays with the thread until it ends. Returns how many bytes it reserved.
std::size_t reserve_thread_heap(std::size_t bytes) noexcept;

}  // namespace pimlet::platform
