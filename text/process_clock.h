#pragma once

// The process clock: a monotonic tick counter, its tick lengths and the tick taken when the process
// started. Start-up milestones are stamped in milliseconds since that start tick:
// (performance_counter() - process_start_counter()) * ms_per_tick().

#include <cstdint>

namespace pimlet {

// Ticks of the monotonic clock (CLOCK_MONOTONIC), one tick per nanosecond.
std::int64_t performance_counter() noexcept;

// Microseconds and milliseconds per tick, fixed for the life of the process.
double us_per_tick() noexcept;
double ms_per_tick() noexcept;

// The tick taken during static initialisation, before the entry point runs. The entry point may store a
// fresh value once, before any other thread starts; afterwards it is only read.
std::int64_t& process_start_counter() noexcept;

}  // namespace pimlet
