#pragma once

// How a finished chat becomes a history turn, and how an interrupted reply is cut back to what the user
// heard of it.

#include <string>
#include <string_view>

#include "brain/session/session_records.h"

namespace pimlet {

// body: the user turn as prompted; suffix: the caller's text kept with the turn; cancelled: the reply
// was stopped and gets the interrupted mark.
HistoryTurn make_history_turn(std::string_view body, std::string_view reply, std::string_view suffix, bool cancelled);

// The reply as far as a listener who heard `heard` of it (0..1) took it in: the delivery token, the part
// of the speech heard with an interruption mark, and the action lines.
std::string cut_to_heard(std::string_view reply, double heard);

}  // namespace pimlet
