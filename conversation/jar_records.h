#pragma once

// Reading the jar events that the page and the voice pipeline report.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "life/jar_event_queue.h"
#include "life/reply_note.h"

namespace pimlet {

// Fills the event from an "event" object; a member of another type than expected is skipped. Throws
// std::invalid_argument for invalid UTF-8 in a string.
void read_jar_event(const nlohmann::json& object, JarEvent& event);

// The texts as a JSON array of UTF-8 strings, in order.
nlohmann::json event_ids_json(const std::vector<std::u16string>& ids);

}  // namespace pimlet
