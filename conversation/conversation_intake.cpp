// The handlers of voice and page messages, the interruption of a reply, the tick and the picture
// routes, as far as they stand before those behaviours are built on them.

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

void Conversation::interrupt_reply(std::string_view /*reason*/, double /*now*/) {
  pending_turn_.reset();
  active_reply_.reset();
}

void Conversation::feed_speech(const ResponseItem& item) {
  // Events wait in order behind one the controller was too busy to take.
  if (!speech_waiting_.empty()) {
    speech_waiting_.push_back(item);
    return;
  }
  pocket::Policy::Options style;
  style.mood = "neutral";
  if (speech_->feed(item, style) == ConversationSpeech::busy) speech_waiting_.push_back(item);
}

void Conversation::cancel_continuation(std::string_view /*reason*/) {}

void Conversation::tick(double now) {
  if (now > clock_) clock_ = now;
}

double Conversation::next_deadline(double now) { return now + 1000.0; }

void Conversation::set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

win::HttpReply Conversation::handle_http(std::string_view /*method*/, std::string_view /*path*/,
                                         std::string_view /*content_type*/, std::string_view /*body*/, double now) {
  if (now > clock_) clock_ = now;
  return {};
}

}  // namespace pimlet
