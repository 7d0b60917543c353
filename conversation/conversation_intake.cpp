// The handlers of voice and page messages and the continuation check, as far as they stand before
// those behaviours are built on them.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"

namespace pimlet {

void Conversation::handle_turn_message(const nlohmann::json& /*message*/, double now) {
  if (now > clock_) clock_ = now;
}

bool Conversation::handle_page_message(const nlohmann::json& /*message*/, double now) {
  if (now > clock_) clock_ = now;
  return false;
}


}  // namespace pimlet
