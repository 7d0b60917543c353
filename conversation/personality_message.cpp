// The two traits the jar page shows, sent only when they changed.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"

namespace pimlet {

void Conversation::send_personality(double now) {
  if (personality_.state.is_null()) return;
  const double attachment = personality_.attachment;
  const double praise_comfort = personality_.praise_comfort;
  if (personality_sent_ && attachment == sent_attachment_ && praise_comfort == sent_praise_comfort_) return;
  sent_attachment_ = attachment;
  sent_praise_comfort_ = praise_comfort;
  personality_sent_ = true;
  send(nlohmann::json{{"type", "personality"},
                      {"traits", {{"playerAttachment", attachment}, {"privatePraiseComfort", praise_comfort}}}},
       now);
}

}  // namespace pimlet
