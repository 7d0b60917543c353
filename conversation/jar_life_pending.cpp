// Stand-ins for the members of jar life, the continuation check, the contemplation and the picture
// inspection that the message handlers already call; each is replaced by its own concern's body.

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"

namespace pimlet {

void Conversation::contemplation_ready(const std::string& /*id*/, bool /*ready*/, double /*now*/) {}
void Conversation::cancel_contemplation(double /*now*/) {}
void Conversation::contemplation_result(brain::TaskResult /*result*/, double /*now*/) {}
void Conversation::finish_contemplation_install(const std::string& /*error*/, double /*now*/) {}

}  // namespace pimlet
