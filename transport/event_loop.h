#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event_wait.h"

namespace pimlet::win {

// The transport clock: milliseconds from the system steady clock.
double steady_ms();

// Where "now" comes from; tests hand in their own.
using TransportClock = std::function<double()>;

inline constexpr int kHistogramBuckets = 16;
using Histogram = std::array<std::uint64_t, kHistogramBuckets>;

// Bucket of a value in whole microseconds: 0 for 0 and 1, else floor(log2 v), at most 15.
int histogram_bucket(std::uint64_t microseconds) noexcept;

// The single blocking point of the transport thread: it waits for a wake from another thread, for
// socket activity and for the next deadline at once, and keeps counters and two latency histograms.
class EventLoop {
 public:
  // Reason bits returned by `wait`.
  enum : int { kWoke = 1, kNetwork = 2, kTimer = 4, kImmediate = 8 };

  // Shared by the loop and every waker, so that a waker may outlive the loop.
  struct Signal {
    platform::WakeSignal event;
    std::atomic<bool> pending{false};
    std::atomic<std::int64_t> stamp{0};  // steady-clock nanoseconds of the wake that set pending
  };

  struct Counters {
    std::uint64_t waits = 0, woke = 0, network = 0, timer = 0, immediate = 0, early = 0;
    Histogram wake_us{};
    Histogram late_us{};
  };

  explicit EventLoop(TransportClock clock = steady_ms);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Blocks until a reason exists or the deadline (transport-clock ms) has passed; returns the
  // reason bits. Transport thread only.
  int wait(double deadline_ms);

  // A callable for any thread that makes the next wait return at once; wakes between two waits
  // coalesce into one.
  std::function<void()> waker() const;

  // Registers a socket so that its activity ends a wait (the "network" reason).
  bool watch(int socket_fd) noexcept;

  // A copy of the counters; safe from any thread (each value is read on its own).
  Counters counters() const;
  bool high_resolution() const noexcept { return true; }  // timerfd keeps nanoseconds

 private:
  static void bump(std::atomic<std::uint64_t>& counter) noexcept;
  static void record(std::array<std::atomic<std::uint64_t>, kHistogramBuckets>& histogram,
                     double microseconds) noexcept;
  void arm(double deadline_ms, double now);

  TransportClock clock_;
  std::shared_ptr<Signal> signal_;
  std::unique_ptr<platform::EventWait> wait_;
  double armed_deadline_;

  std::atomic<std::uint64_t> waits_{0}, woke_{0}, network_{0}, timer_{0}, immediate_{0}, early_{0};
  std::array<std::atomic<std::uint64_t>, kHistogramBuckets> wake_us_{};
  std::array<std::atomic<std::uint64_t>, kHistogramBuckets> late_us_{};
};

}  // namespace pimlet::win
