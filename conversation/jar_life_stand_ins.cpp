// Stand-ins for the jar event handling, proactive talk and scripted speech until their own work
// lands: an event is dropped, nothing is said.

#include "conversation/conversation.h"

namespace pimlet {

void Conversation::handle_jar_event(JarEvent /*event*/, double now) {
  if (now > clock_) clock_ = now;
}

void Conversation::proactive_tick(double /*now*/) {}

void Conversation::speak_scripted(std::u16string_view /*text*/, std::u16string_view /*style*/,
                                  std::string_view /*source*/, double /*now*/) {}

}  // namespace pimlet
