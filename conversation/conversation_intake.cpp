// The continuation check, as far as it stands before that behaviour is built on it.

#include "conversation/conversation.h"

namespace pimlet {

void Conversation::cancel_continuation(std::string_view /*reason*/) {}

}  // namespace pimlet
