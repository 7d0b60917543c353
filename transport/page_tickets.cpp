#include "transport/page_tickets.h"

#include <algorithm>

#include "transport/session_token.h"

namespace pimlet::win {

std::string PageTickets::issue(double now) {
  std::string value = make_session_token();
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [now](const Ticket& ticket) { return ticket.expires <= now; });
  if (live_.size() >= kLimit) live_.erase(live_.begin());
  live_.push_back(Ticket{value, now + kLifeMs});
  return value;
}

bool PageTickets::redeem(std::string_view presented, double now) {
  std::lock_guard lock(mutex_);
  std::erase_if(live_, [now](const Ticket& ticket) { return ticket.expires <= now; });
  const auto found = std::find_if(live_.begin(), live_.end(),
                                  [presented](const Ticket& ticket) { return same_token(presented, ticket.value); });
  if (found == live_.end()) return false;
  live_.erase(found);
  return true;
}

}  // namespace pimlet::win
