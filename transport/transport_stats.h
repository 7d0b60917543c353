#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transport/event_loop.h"

namespace pimlet::win {

// A snapshot of the server's statistics.
struct TransportStats {
  std::uint64_t iterations = 0, woke = 0, network = 0, timer = 0, immediate = 0, early = 0;
  Histogram wake_us{};
  Histogram late_us{};
  std::uint64_t max_iteration_us = 0, bytes_in = 0, bytes_out = 0, peak_backlog = 0, stalls = 0;
  std::uint64_t accepted = 0, rejected = 0;
  std::uint64_t closed_done = 0, closed_eof = 0, closed_error = 0, closed_idle = 0;
  std::uint64_t nodelay = 0;
  bool high_resolution_timer = false;
  bool host_deadlines = true;
  bool mmcss = false;
};

// The live counters of the server. The transport thread is the only writer; other threads read
// them through `TransportStats` snapshots, so each is atomic.
struct TransportCounters {
  std::atomic<std::uint64_t> max_iteration_us{0}, bytes_in{0}, bytes_out{0}, peak_backlog{0}, stalls{0};
  std::atomic<std::uint64_t> accepted{0}, rejected{0};
  std::atomic<std::uint64_t> closed_done{0}, closed_eof{0}, closed_error{0}, closed_idle{0};
  std::atomic<std::uint64_t> nodelay{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  static void raise(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
    if (value > counter.load(std::memory_order_relaxed)) counter.store(value, std::memory_order_relaxed);
  }
};

// The upper bound 2^(i+1) of the first bucket i at which the running count reaches total * fraction;
// 0 for an empty histogram.
std::uint64_t histogram_percentile(const Histogram& buckets, double fraction);

// Compact JSON of the statistics, members in their fixed order.
std::string transport_stats_json(const TransportStats& stats);

// The one-line summary written when the transport is destroyed.
std::string transport_stats_line(const TransportStats& stats);
void print_transport_stats(const TransportStats& stats);

}  // namespace pimlet::win
