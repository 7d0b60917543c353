#pragma once

#include <cstdint>

namespace pimlet::platform {

// An eventfd that any thread may set; taking it clears it again (an auto-reset signal).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  void set() noexcept;
  // Clears the signal; true when it was set.
  bool take() noexcept;

 private:
  int fd_ = -1;
};

// One blocking point over three sources: a wake signal, every registered socket (through an inner
// epoll set, so that "the network" is one source) and a CLOCK_MONOTONIC timer.
class EventWait {
 public:
  enum : int { kSignal = 1, kNetwork = 2, kTimer = 4 };

  explicit EventWait(int signal_fd);
  ~EventWait();
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  // False when any of the descriptors could not be made.
  bool valid() const noexcept;

  // Registers a socket for edge-triggered read, write and hang-up reports. A closed socket leaves
  // the set by itself.
  bool watch(int socket_fd) noexcept;

  // Blocks until at least one source is ready; returns the ready bits (nothing is cleared), or -1.
  int wait() noexcept;

  // Clears the network reports; true when there were any.
  bool take_network() noexcept;

  // Arms the timer to fire once after the given nanoseconds (at least 1), or disarms it.
  bool arm_after(std::int64_t nanoseconds) noexcept;
  bool disarm() noexcept;
  // Clears an expiry; true when the timer had fired.
  bool take_timer() noexcept;

 private:
  int outer_ = -1;
  int network_ = -1;
  int timer_ = -1;
};

}  // namespace pimlet::platform
