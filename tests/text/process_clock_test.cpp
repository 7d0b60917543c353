/*
 * Checks that the performance counter counts nanoseconds on the steady clock, that the
 * tick-to-microsecond and tick-to-millisecond factors agree with that, and that the process start
 * counter is one stored value from earlier in the run.
 */
#include "text/process_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pimlet {
namespace {

TEST(ProcessClock, TickLengthsMatchNanosecondTicks) {
    // One tick is one nanosecond, which is 0.001 microseconds or 0.000001 milliseconds.
    EXPECT_DOUBLE_EQ(us_per_tick(), 0.001);
    EXPECT_DOUBLE_EQ(ms_per_tick(), 0.000001);
    EXPECT_DOUBLE_EQ(us_per_tick(), ms_per_tick() * 1000.0);
}

TEST(ProcessClock, CounterFollowsTheMonotonicClock) {
    const std::int64_t before = performance_counter();
    // Reading steady_clock between two counter reads brackets it, which holds only if the counter
    // shares steady_clock's epoch and nanosecond unit.
    const auto steady =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::int64_t after = performance_counter();
    EXPECT_LE(before, steady);
    EXPECT_LE(steady, after);
}

TEST(ProcessClock, MilestonesSinceStartAreNeverNegative) {
    const std::int64_t start = process_start_counter();
    EXPECT_GT(start, 0);
    // The same address on each call shows that the start counter is stored once, not re-read.
    EXPECT_EQ(&process_start_counter(), &process_start_counter());
    const double elapsed_ms = static_cast<double>(performance_counter() - start) * ms_per_tick();
    EXPECT_GE(elapsed_ms, 0.0);
    // The test program has not been running for an hour.
    EXPECT_LT(elapsed_ms, 3'600'000.0);
}

}  // namespace
}  // namespace pimlet
