#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::win {

// One-time tickets for a page that another program opens (a game in the user's browser). The address
// a program is started with can be read by every local user for as long as it runs, so it carries a
// ticket, good for one exchange within a minute, instead of the run's token.
class PageTickets {
 public:
  static constexpr double kLifeMs = 60000;
  static constexpr std::size_t kLimit = 8;

  // Called once when its ticket can no longer be traded: traded, expired or given way to newer ones;
  // on the thread that found it so, never under the tickets' lock.
  using Spent = std::function<void()>;

  // Any thread; `now` in transport-clock ms. Throws "Preview token failed" without random bytes.
  std::string issue(double now, Spent spent = {});
  // Any thread. True once for a ticket issued within its life; every live ticket is compared in
  // constant time.
  bool redeem(std::string_view presented, double now);
  // Forgets the tickets whose life is over.
  void expire(double now);
  // When the first live ticket's life ends; +infinity when none is live.
  double next_expiry();

 private:
  struct Ticket {
    std::string value;
    double expires = 0;
    Spent spent;
  };
  // Moves the expired tickets' calls to `spent`; the lock is held.
  void drop_expired(double now, std::vector<Spent>& spent);
  static void tell(std::vector<Spent>& spent);

  std::mutex mutex_;
  std::vector<Ticket> live_;  // oldest first, at most kLimit
};

}  // namespace pimlet::win
