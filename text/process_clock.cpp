#include "text/process_clock.h"

#include <chrono>
#include <ratio>

#include "platform/steady_clock.h"

namespace pimlet {

namespace {

using Tick = std::chrono::nanoseconds;

// The steady clock is CLOCK_MONOTONIC with the C++ runtime used here; ticks are counted in nanoseconds
// whatever its native period, so the tick lengths below are exact.
constexpr double ticks_per_second = static_cast<double>(Tick::period::den) / static_cast<double>(Tick::period::num);
constexpr double microseconds_per_tick = 1'000'000.0 / ticks_per_second;
constexpr double milliseconds_per_tick = 1'000.0 / ticks_per_second;

// Taken as soon as this file's static initialisers run, so a milestone stamped at the entry point is
// never negative.
[[maybe_unused]] const std::int64_t& start_stamp = process_start_counter();

}  // namespace

std::int64_t performance_counter() noexcept { return platform::steady_ns(); }

double us_per_tick() noexcept { return microseconds_per_tick; }

double ms_per_tick() noexcept { return milliseconds_per_tick; }

std::int64_t& process_start_counter() noexcept {
    // Function-local so that static initialisers of other files that run earlier still see a set value.
    static std::int64_t start = performance_counter();
    return start;
}

}  // namespace pimlet
