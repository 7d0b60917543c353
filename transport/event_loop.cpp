/*
 * Implements the transport thread's single blocking wait over one platform wait object that
 * reports the wake signal, watched sockets and a one-shot timer. wait re-arms the timer only when
 * the deadline changed, blocks, then turns what became ready into reason bits, waiting again on
 * empty or early reports. Wakers share a Signal with the loop, and counters and histograms are
 * written only by the loop.
 */
#include "transport/event_loop.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/steady_clock.h"

namespace pimlet::win {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

double steady_ms() { return static_cast<double>(platform::steady_ns()) / 1'000'000.0; }

// Example: 1000 µs has bit width 10, so bucket 9; anything from 32768 µs upward lands in bucket
// 15.
int histogram_bucket(std::uint64_t microseconds) noexcept {
  if (microseconds <= 1) return 0;
  const int log2 = static_cast<int>(std::bit_width(microseconds)) - 1;
  return log2 < kHistogramBuckets - 1 ? log2 : kHistogramBuckets - 1;
}

EventLoop::EventLoop(TransportClock clock)
    : clock_(clock ? std::move(clock) : TransportClock(steady_ms)),
      signal_(std::make_shared<Signal>()),
      armed_deadline_(kInfinity) {
  if (!signal_->event.valid()) throw std::runtime_error("Event loop setup failed");
  wait_ = std::make_unique<platform::EventWait>(signal_->event.fd());
  if (!wait_->valid()) throw std::runtime_error("Event loop setup failed");
}

EventLoop::~EventLoop() {
  if (wait_) wait_->disarm();
}

void EventLoop::bump(std::atomic<std::uint64_t>& counter) noexcept {
  // Only the transport thread writes; other threads only read.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void EventLoop::record(std::array<std::atomic<std::uint64_t>, kHistogramBuckets>& histogram,
                       double microseconds) noexcept {
  std::uint64_t whole = 0;
  // Values near or above the uint64 limit saturate; zero, negative and NaN values count as 0,
  // since NaN fails both comparisons.
  if (microseconds >= 1.8e19) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (microseconds > 0) {
    whole = static_cast<std::uint64_t>(microseconds);
  }
  bump(histogram[static_cast<std::size_t>(histogram_bucket(whole))]);
}

void EventLoop::arm(double deadline_ms, double now) {
  bool ok;
  if (std::isinf(deadline_ms)) {
    ok = wait_->disarm();
  } else {
    // Rounded up so the timer never fires before the deadline: 2.5 ms ahead becomes 2,500,000 ns.
    const double ns = std::ceil((deadline_ms - now) * 1'000'000.0);
    // Far deadlines are capped at a year; the loop re-arms long before that matters.
    const double capped = ns > 3.15e16 ? 3.15e16 : ns;
    ok = wait_->arm_after(static_cast<std::int64_t>(capped));
  }
  if (!ok) throw std::runtime_error("Event loop timer failed");
  armed_deadline_ = deadline_ms;
}

int EventLoop::wait(double deadline_ms) {
  // NaN would fail every comparison below, so it is treated as no deadline.
  if (std::isnan(deadline_ms)) deadline_ms = kInfinity;
  bump(waits_);
  double now = clock_();

  if (now >= deadline_ms) {
    // Nothing is waited for; a pending wake stays pending for the next blocking wait.
    bump(immediate_);
    if (wait_->take_network()) {
      bump(network_);
      return kImmediate | kNetwork;
    }
    return kImmediate;
  }

  for (;;) {
    // Re-arms only when the deadline changed or the timer fired, since firing resets
    // armed_deadline_ to infinity.
    if (!(deadline_ms == armed_deadline_)) arm(deadline_ms, now);
    std::fflush(stderr);  // lines written during the pass leave before the thread blocks

    const int ready = wait_->wait();
    // Taken straight after the wait returns, so wake latency runs from the waker's stamp to this
    // moment.
    const std::int64_t dispatch = platform::steady_ns();
    if (ready < 0) throw std::runtime_error("Event loop wait failed");
    now = clock_();

    int reasons = 0;
    // A readiness bit counts only if its take succeeds, so a wake or expiry already consumed
    // yields no reason.
    if ((ready & platform::EventWait::kSignal) != 0 && signal_->event.take()) reasons |= kWoke;
    if ((ready & platform::EventWait::kNetwork) != 0) reasons |= kNetwork;
    if ((ready & platform::EventWait::kTimer) != 0 && wait_->take_timer()) reasons |= kTimer;
    // A timer that expired while the wait returned for something else is still reported.
    if ((reasons & kTimer) == 0 && std::isfinite(armed_deadline_) && now >= armed_deadline_ && wait_->take_timer()) {
      reasons |= kTimer;
    }

    if ((reasons & kWoke) != 0) {
      // Clearing pending lets the next waker call set the event again.
      signal_->pending.exchange(false, std::memory_order_acq_rel);
      bump(woke_);
      const std::int64_t stamp = signal_->stamp.load(std::memory_order_acquire);
      record(wake_us_, dispatch > stamp ? static_cast<double>(dispatch - stamp) / 1000.0 : 0.0);
    }
    if ((reasons & kNetwork) != 0) {
      wait_->take_network();
      bump(network_);
    }
    if ((reasons & kTimer) != 0) {
      armed_deadline_ = kInfinity;  // fired, so no longer armed
      // A timer that fired before the clock reached the deadline counts as early: on its own it
      // leads to another wait with the timer re-armed, otherwise the other reasons return without
      // kTimer.
      if (deadline_ms > now) {
        bump(early_);
        if (reasons == kTimer) continue;
        return reasons & ~kTimer;
      }
      bump(timer_);
      // Lateness in microseconds: firing 0.3 ms after the deadline records 300, bucket 8.
      record(late_us_, (now - deadline_ms) * 1000.0);
      return reasons;
    }
    if (reasons != 0) return reasons;
    // A readiness report that held nothing (a wake already taken): wait again.
  }
}

std::function<void()> EventLoop::waker() const {
  return [signal = signal_] {
    // Only the first call since the loop last took the wake stamps and sets the event; later calls
    // return at once, which is how wakes coalesce.
    if (signal->pending.exchange(true, std::memory_order_acq_rel)) return;
    signal->stamp.store(platform::steady_ns(), std::memory_order_release);
    signal->event.set();
  };
}

bool EventLoop::watch(int socket_fd) noexcept { return wait_->watch(socket_fd); }

EventLoop::Counters EventLoop::counters() const {
  Counters c;
  c.waits = waits_.load(std::memory_order_relaxed);
  c.woke = woke_.load(std::memory_order_relaxed);
  c.network = network_.load(std::memory_order_relaxed);
  c.timer = timer_.load(std::memory_order_relaxed);
  c.immediate = immediate_.load(std::memory_order_relaxed);
  c.early = early_.load(std::memory_order_relaxed);
  for (int i = 0; i < kHistogramBuckets; ++i) {
    c.wake_us[static_cast<std::size_t>(i)] = wake_us_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
    c.late_us[static_cast<std::size_t>(i)] = late_us_[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
  }
  return c;
}

}  // namespace pimlet::win
