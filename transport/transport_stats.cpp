/*
 * Turns a snapshot of the transport's counters into a compact JSON object and a one-line summary
 * that is printed to standard error. Histograms are summarised as percentile upper bounds, found
 * by walking the power-of-two buckets.
 */
#include "transport/transport_stats.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace pimlet::win {

std::uint64_t histogram_percentile(const Histogram& buckets, double fraction) {
  std::uint64_t total = 0;
  for (const auto count : buckets) total += count;
  if (total == 0) return 0;
  // For example, buckets {0, 3, 1} give a total of 4. Fraction 0.5 sets target 2, which is reached
  // at bucket 1 (running 3), so the result is 4. Fraction 0.99 sets target 3.96, which is reached
  // at bucket 2, giving 8.
  const double target = static_cast<double>(total) * fraction;
  std::uint64_t running = 0;
  for (int i = 0; i < kHistogramBuckets; ++i) {
    running += buckets[static_cast<std::size_t>(i)];
    // The result is the bucket's upper bound, not a measured value, which is why the summary
    // prints percentiles as "<=".
    if (static_cast<double>(running) >= target) return std::uint64_t{1} << (i + 1);
  }
  // Reached only for a fraction above 1, where the target exceeds the total.
  return 0;
}

std::string transport_stats_json(const TransportStats& s) {
  // ordered_json keeps members in insertion order, so the output follows the order of these
  // assignments.
  nlohmann::ordered_json j;
  j["iterations"] = s.iterations;
  j["woke"] = s.woke;
  j["network"] = s.network;
  j["timer"] = s.timer;
  j["immediate"] = s.immediate;
  j["early"] = s.early;
  j["wake_us"] = s.wake_us;
  j["late_us"] = s.late_us;
  j["max_iteration_us"] = s.max_iteration_us;
  j["bytes_in"] = s.bytes_in;
  j["bytes_out"] = s.bytes_out;
  j["peak_backlog"] = s.peak_backlog;
  j["stalls"] = s.stalls;
  j["accepted"] = s.accepted;
  j["rejected"] = s.rejected;
  // The four close counters are grouped under one nested "closed" object.
  nlohmann::ordered_json closed;
  closed["done"] = s.closed_done;
  closed["eof"] = s.closed_eof;
  closed["error"] = s.closed_error;
  closed["idle"] = s.closed_idle;
  j["closed"] = std::move(closed);
  j["nodelay"] = s.nodelay;
  j["high_resolution_timer"] = s.high_resolution_timer;
  j["host_deadlines"] = s.host_deadlines;
  j["mmcss"] = s.mmcss;
  return j.dump();
}

std::string transport_stats_line(const TransportStats& s) {
  char line[640];
  // snprintf cuts the text to fit the 640-byte buffer. The line leaves out early, the close
  // counters, nodelay and the three flags, all of which the JSON carries.
  std::snprintf(line, sizeof line,
                "Native transport: %llu iterations (woke %llu, network %llu, timer %llu, immediate %llu); "
                "wake->dispatch p50<=%llu us p99<=%llu us; timer late p99<=%llu us; max iteration %llu us; "
                "in %llu B, out %llu B, peak backlog %llu B; stalls %llu; peers %llu accepted, %llu rejected\n",
                static_cast<unsigned long long>(s.iterations), static_cast<unsigned long long>(s.woke),
                static_cast<unsigned long long>(s.network), static_cast<unsigned long long>(s.timer),
                static_cast<unsigned long long>(s.immediate),
                static_cast<unsigned long long>(histogram_percentile(s.wake_us, 0.5)),
                static_cast<unsigned long long>(histogram_percentile(s.wake_us, 0.99)),
                static_cast<unsigned long long>(histogram_percentile(s.late_us, 0.99)),
                static_cast<unsigned long long>(s.max_iteration_us), static_cast<unsigned long long>(s.bytes_in),
                static_cast<unsigned long long>(s.bytes_out), static_cast<unsigned long long>(s.peak_backlog),
                static_cast<unsigned long long>(s.stalls), static_cast<unsigned long long>(s.accepted),
                static_cast<unsigned long long>(s.rejected));
  return line;
}

void print_transport_stats(const TransportStats& stats) {
  const std::string line = transport_stats_line(stats);
  std::fputs(line.c_str(), stderr);
}

}  // namespace pimlet::win
