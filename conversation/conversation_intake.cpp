// The handlers of voice and page messages, the continuation check and the picture routes, as far as
// they stand before those behaviours are built on them.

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

void Conversation::cancel_continuation(std::string_view /*reason*/) {}

win::HttpReply Conversation::handle_http(std::string_view /*method*/, std::string_view /*path*/,
                                         std::string_view /*content_type*/, std::string_view /*body*/, double now) {
  if (now > clock_) clock_ = now;
  return {};
}

}  // namespace pimlet
