/*
 * Turns queued jar events into JSON observations and answers small questions about event lists and
 * their facts. Each fact value is a number, text or flag, written as a UTF-8 JSON member of its
 * own type.
 */
#include "life/jar_event_observation.h"

#include <algorithm>

#include "text/js_string.h"

namespace pimlet {

nlohmann::ordered_json jar_event_observation(const QueuedEvent& event) {
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  // A later fact with a repeated name overwrites the earlier value, keeping the first one's place
  // in the ordered object.
  for (const EventFact& fact : event.facts) {
    const std::string name = js_text::utf16_to_utf8(fact.name);
    if (const double* number = std::get_if<double>(&fact.value)) {
      facts[name] = *number;
    } else if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) {
      facts[name] = js_text::utf16_to_utf8(*text);
    } else {
      facts[name] = std::get<bool>(fact.value);
    }
  }
  nlohmann::ordered_json observation = nlohmann::ordered_json::object();
  observation["id"] = js_text::utf16_to_utf8(event.id);
  observation["kind"] = js_text::utf16_to_utf8(event.kind);
  observation["summary"] = js_text::utf16_to_utf8(event.summary);
  observation["facts"] = std::move(facts);
  return observation;
}

// An empty list also gives true.
bool all_of_kind(const std::vector<QueuedEvent>& events, std::u16string_view kind) {
  return std::all_of(events.begin(), events.end(), [&](const QueuedEvent& event) { return event.kind == kind; });
}

bool all_ribbon_offered(const std::vector<QueuedEvent>& events) { return all_of_kind(events, u"ribbon.offered"); }

bool all_idle_opportunity(const std::vector<QueuedEvent>& events) { return all_of_kind(events, u"idle.opportunity"); }

// Counts times less than 60000 ms before now; a time later than now also counts.
std::size_t count_within_minute(const std::vector<double>& times, double now) {
  return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [&](double t) { return now - t < 60000; }));
}

// Every fact of the name is checked; only a true flag counts, so a same-named text or number is
// skipped.
bool fact_is_true(const std::vector<EventFact>& facts, std::u16string_view name) {
  return std::any_of(facts.begin(), facts.end(), [&](const EventFact& fact) {
    const bool* flag = std::get_if<bool>(&fact.value);
    return fact.name == name && flag != nullptr && *flag;
  });
}

// Returns the first same-named fact holding text, or null; the pointer stays valid only while the
// facts vector is unchanged.
const std::u16string* fact_text(const std::vector<EventFact>& facts, std::u16string_view name) {
  for (const EventFact& fact : facts) {
    if (fact.name == name) {
      if (const std::u16string* text = std::get_if<std::u16string>(&fact.value)) return text;
    }
  }
  return nullptr;
}

const double* fact_number(const std::vector<EventFact>& facts, std::u16string_view name) {
  for (const EventFact& fact : facts) {
    if (fact.name == name) {
      if (const double* number = std::get_if<double>(&fact.value)) return number;
    }
  }
  return nullptr;
}

}  // namespace pimlet
