/*
 * Builds a two-level epoll wait. An outer epoll set holds a wake descriptor, a timerfd and an
 * inner epoll set that collects watched sockets. wait blocks on the outer set and returns the OR
 * of the ready sources' tags. Because the outer registrations are level-triggered, each ready
 * source must be drained with its take call, or the next wait returns at once. WakeSignal wraps an
 * eventfd counter that set raises and take clears.
 */
#include "platform/event_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

namespace pimlet::platform {

namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool add(int epoll_fd, int fd, std::uint32_t events, std::uint32_t tag) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.u32 = tag;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

// The counter starts at zero and is non-blocking, so take on an unset signal fails with EAGAIN
// instead of blocking.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() { close_fd(fd_); }

void WakeSignal::set() noexcept {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still set, which is all a waiter needs.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool WakeSignal::take() noexcept {
  std::uint64_t count = 0;
  for (;;) {
    // Without EFD_SEMAPHORE a read returns and clears the whole counter, so several set calls are
    // consumed by one take.
    if (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return count != 0;
    if (errno != EINTR) return false;
  }
}

EventWait::EventWait(int signal_fd)
    : outer_(::epoll_create1(EPOLL_CLOEXEC)),
      network_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  const bool ok = outer_ >= 0 && network_ >= 0 && timer_ >= 0 && signal_fd >= 0 &&
                  add(outer_, signal_fd, EPOLLIN, kSignal) && add(outer_, network_, EPOLLIN, kNetwork) &&
                  add(outer_, timer_, EPOLLIN, kTimer);
  // Any failure closes all three of this object's descriptors, so valid() reports false; signal_fd
  // is not closed here.
  if (!ok) {
    close_fd(outer_);
    close_fd(network_);
    close_fd(timer_);
  }
}

EventWait::~EventWait() {
  close_fd(timer_);
  close_fd(network_);
  close_fd(outer_);
}

bool EventWait::valid() const noexcept { return outer_ >= 0 && network_ >= 0 && timer_ >= 0; }

bool EventWait::watch(int socket_fd) noexcept {
  // Edge-triggered, like a socket event that is re-armed only by new activity.
  return add(network_, socket_fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, 0);
}

int EventWait::wait() noexcept {
  epoll_event events[3];
  for (;;) {
    // Three slots suffice because the outer set holds exactly three descriptors; the timeout of -1
    // waits indefinitely.
    const int n = ::epoll_wait(outer_, events, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any error other than EINTR gives -1.
    if (n <= 0) return -1;
    int ready = 0;
    for (int i = 0; i < n; ++i) ready |= static_cast<int>(events[i].data.u32);
    return ready;
  }
}

bool EventWait::take_network() noexcept {
  epoll_event events[64];
  bool any = false;
  for (;;) {
    // A zero timeout only collects what is queued; consuming the edge-triggered socket events is
    // what stops the inner set reporting readable to the outer one.
    const int n = ::epoll_wait(network_, events, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) any = true;
    // A full batch of 64 may mean more events are queued, so it polls again; a shorter batch means
    // the queue is empty.
    if (n < 64) return any;
  }
}

bool EventWait::arm_after(std::int64_t nanoseconds) noexcept {
  if (nanoseconds < 1) nanoseconds = 1;  // a zero expiry would disarm the timer
  itimerspec value{};
  // For example, 1'500'000'000 ns splits into 1 s and 500'000'000 ns.
  value.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  value.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  // No interval is set, so the timer fires once; flags 0 make the expiry relative to now on the
  // monotonic clock.
  return ::timerfd_settime(timer_, 0, &value, nullptr) == 0;
}

bool EventWait::disarm() noexcept {
  itimerspec value{};
  // An all-zero it_value disarms the timer.
  return ::timerfd_settime(timer_, 0, &value, nullptr) == 0;
}

bool EventWait::take_timer() noexcept {
  std::uint64_t expirations = 0;
  for (;;) {
    if (::read(timer_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
      // The read returns the expiration count and resets it, which clears the timer's readiness in
      // the outer set.
      return expirations != 0;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace pimlet::platform
