/*
 * Keeps a short list of one-time tickets, oldest first, each with an expiry time and a callback.
 * Every public call except next_expiry first sweeps the expired tickets under the mutex. Their
 * callbacks are gathered into a local vector and run by tell only after the lock is released, so a
 * callback may call back into this object without blocking on the non-recursive mutex.
 */
#include "transport/page_tickets.h"

#include <algorithm>
#include <limits>

#include "transport/session_token.h"

namespace pimlet::win {

void PageTickets::drop_expired(double now, std::vector<Spent>& spent) {
  // erase_if keeps the remaining tickets in order, so the oldest stays at the front. A ticket
  // whose expiry equals `now` counts as expired.
  std::erase_if(live_, [&](Ticket& ticket) {
    if (ticket.expires > now) return false;
    spent.push_back(std::move(ticket.spent));
    return true;
  });
}

void PageTickets::tell(std::vector<Spent>& spent) {
  for (auto& call : spent) {
    if (call) call();
  }
}

std::string PageTickets::issue(double now, Spent spent) {
  // The token is made before the lock is taken; if it throws, the list is unchanged.
  std::string value = make_session_token();
  std::vector<Spent> gone;
  {
    std::lock_guard lock(mutex_);
    drop_expired(now, gone);
    // With 8 tickets live, issuing a ninth evicts the front one, the oldest, and its callback runs
    // as if it had been spent.
    if (live_.size() >= kLimit) {
      gone.push_back(std::move(live_.front().spent));
      live_.erase(live_.begin());
    }
    live_.push_back(Ticket{value, now + kLifeMs, std::move(spent)});
  }
  tell(gone);
  return value;
}

bool PageTickets::redeem(std::string_view presented, double now) {
  std::vector<Spent> gone;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    drop_expired(now, gone);
    const auto match = std::find_if(live_.begin(), live_.end(),
                                    [presented](const Ticket& ticket) { return same_token(presented, ticket.value); });
    if (match != live_.end()) {
      found = true;
      // The matched ticket is removed, so presenting the same value a second time returns false.
      gone.push_back(std::move(match->spent));
      live_.erase(match);
    }
  }
  tell(gone);
  return found;
}

void PageTickets::expire(double now) {
  std::vector<Spent> gone;
  {
    std::lock_guard lock(mutex_);
    drop_expired(now, gone);
  }
  tell(gone);
}

// Nothing is swept here, so the result may already lie in the past until expire runs.
double PageTickets::next_expiry() {
  std::lock_guard lock(mutex_);
  double first = std::numeric_limits<double>::infinity();
  for (const auto& ticket : live_) first = std::min(first, ticket.expires);
  return first;
}

}  // namespace pimlet::win
