/*
 * Checks the transport's counters and their two renderings. histogram_percentile returns the upper
 * bound of the first bucket whose running count reaches the given fraction of all samples.
 * transport_stats_json writes every member in a fixed order, and transport_stats_line gives a
 * one-line summary. sample() sets distinct values so each can be found in the output.
 */
#include "transport/transport_stats.h"

#include <gtest/gtest.h>

namespace pimlet::win {
namespace {

// Bucket i has upper bound 2^(i+1): bucket 0 gives 2, bucket 3 gives 16, bucket 15 gives 65536,
// and an empty histogram gives 0. For {1,1,1,1} at 0.51 the goal is 2.04, which the running count
// 1, 2, 3 first reaches at bucket 2, bound 8.
TEST(HistogramPercentile, FirstBucketReachingTheFraction) {
  const struct {
    Histogram buckets;
    double fraction;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0.5, 0},             // empty
      {{5}, 0.99, 2},           // all in bucket 0: bound 2
      {{1, 1, 1, 1}, 0.5, 4},   // 2 of 4 reached at bucket 1
      {{1, 1, 1, 1}, 0.51, 8},  // 2.04 needs bucket 2
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 0.5, 65536},
      {{98, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 0.99, 16},  // 99 of 100 at bucket 3
      {{98, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 1.0, 2048},
  };
  for (const auto& c : cases) EXPECT_EQ(histogram_percentile(c.buckets, c.fraction), c.expected);
}

TransportStats sample() {
  TransportStats s;
  s.iterations = 10;
  s.woke = 4;
  s.network = 3;
  s.timer = 2;
  s.immediate = 1;
  s.early = 0;
  s.wake_us[0] = 3;
  s.wake_us[5] = 1;
  s.late_us[9] = 2;
  s.max_iteration_us = 77;
  s.bytes_in = 100;
  s.bytes_out = 2000;
  s.peak_backlog = 512;
  s.stalls = 1;
  s.accepted = 6;
  s.rejected = 1;
  s.closed_done = 2;
  s.closed_eof = 1;
  s.closed_error = 1;
  s.closed_idle = 1;
  s.nodelay = 5;
  s.high_resolution_timer = true;
  return s;
}

// host_deadlines and mmcss are not set by sample() yet appear at the end; the closed_* counters
// are grouped under closed.
TEST(TransportStats, JsonMembersInOrder) {
  EXPECT_EQ(transport_stats_json(sample()),
            R"({"iterations":10,"woke":4,"network":3,"timer":2,"immediate":1,"early":0,)"
            R"("wake_us":[3,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0],"late_us":[0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0],)"
            R"("max_iteration_us":77,"bytes_in":100,"bytes_out":2000,"peak_backlog":512,"stalls":1,)"
            R"("accepted":6,"rejected":1,"closed":{"done":2,"eof":1,"error":1,"idle":1},"nodelay":5,)"
            R"("high_resolution_timer":true,"host_deadlines":true,"mmcss":false})");
}

// wake_us holds 3 in bucket 0 and 1 in bucket 5: p50 needs 2 of 4, reached at bucket 0 (bound 2),
// and p99 needs 3.96, reached only at bucket 5 (bound 64). late_us holds 2 in bucket 9, so its p99
// is 1024.
TEST(TransportStats, SummaryLine) {
  EXPECT_EQ(transport_stats_line(sample()),
            "Native transport: 10 iterations (woke 4, network 3, timer 2, immediate 1); wake->dispatch "
            "p50<=2 us p99<=64 us; timer late p99<=1024 us; max iteration 77 us; in 100 B, out 2000 B, peak "
            "backlog 512 B; stalls 1; peers 6 accepted, 1 rejected\n");
}

}  // namespace
}  // namespace pimlet::win
