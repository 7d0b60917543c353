#pragma once

// Readings of the monotonic clock in the units the system stamps and logs with. Header-only: the clock
// is the C++ runtime's steady_clock (CLOCK_MONOTONIC on Linux).

#include <chrono>
#include <cstdint>

namespace pimlet::platform {

using SteadyClock = std::chrono::steady_clock;

// Nanoseconds since the clock's epoch, a fixed point before the process started.
inline std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

inline double steady_seconds() noexcept { return static_cast<double>(steady_ns()) / 1e9; }

// Milliseconds from start until now.
inline double ms_since(SteadyClock::time_point start) noexcept {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

}  // namespace pimlet::platform
