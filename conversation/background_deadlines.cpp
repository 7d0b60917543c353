// When the conversation's own background work (restore, continuation check, contemplation, the
// housekeeping pass, proactive talk and a held meal remark) next needs a tick.

#include <limits>

#include "conversation/conversation.h"
#include "life/jar_event_catalogue.h"

namespace pimlet {

double Conversation::own_deadline(double now) const {
  constexpr double kPast = 0.001;
  double next = std::numeric_limits<double>::infinity();
  const auto lower = [&](double t) {
    if (t > now && t < next) next = t;
  };
  if (restoring_) {
    if (restore_.retry >= 0) lower(restore_.retry);
    lower(restore_.start + 30000 + kPast);
  }
  if (continuation_ticket_ != 0) lower(continuation_request_time_ + 6000 + kPast);
  if (contemplating_ && contemplation_) {
    if (contemplation_->phase == 0) {
      lower(contemplation_->ack_deadline + kPast);
    } else if (contemplation_->phase == 3) {
      lower(contemplation_->start + 55000 + kPast);
    } else if (!contemplation_->cancelling) {
      lower(contemplation_->phase_deadline + kPast);
    }
  } else if (last_pass_time_ > 0) {
    lower(last_pass_time_ + 5000);
  }
  if (proactive_due_at_ >= 0) lower(proactive_due_at_);
  if (active_reply_ && active_reply_->meal_held) {
    lower(active_reply_->meal_time + jar_event_info(u"meal.comment").lifetime);
  }
  return next;
}

}  // namespace pimlet
