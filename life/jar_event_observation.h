#pragma once

// Small readings of queued jar events that the conversation's event handling and proactive talk share.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "life/jar_event_queue.h"

namespace pimlet {

// {"id", "kind", "summary", "facts": {name: number, text or flag}} in UTF-8.
nlohmann::ordered_json jar_event_observation(const QueuedEvent& event);

// True for an empty list as well.
bool all_of_kind(const std::vector<QueuedEvent>& events, std::u16string_view kind);
bool all_ribbon_offered(const std::vector<QueuedEvent>& events);
bool all_idle_opportunity(const std::vector<QueuedEvent>& events);

// How many of the times lie less than 60,000 ms before now.
std::size_t count_within_minute(const std::vector<double>& times, double now);

// The fact of that name, when it holds a flag that is true / a text / a number.
bool fact_is_true(const std::vector<EventFact>& facts, std::u16string_view name);
const std::u16string* fact_text(const std::vector<EventFact>& facts, std::u16string_view name);
const double* fact_number(const std::vector<EventFact>& facts, std::u16string_view name);

}  // namespace pimlet
