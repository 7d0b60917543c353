// The LifeState operations that keep its picture of the jar: the objects near the companion, the
// human's last noteworthy event, what he sensed of the jar's objects and the knowledge derived from it,
// and beginning again.

#include <algorithm>
#include <numeric>

#include "life/action_codes.h"
#include "life/jar_world_tables.h"
#include "life/life_state.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

// rebuild_knowledge turns at most this many encounters, the most recently sensed, into knowledge
// records; the encounter list itself is not trimmed.
constexpr std::size_t max_known_encounters = 32;

// The same shape set_world_objects writes, with an empty nearby list; reset installs it.
Json empty_world() { return {{"objects", {{"nearby", Json::array()}}}}; }

// True for a unit that ends a line, so the position after it starts a new one: line feed, carriage
// return, line separator or paragraph separator.
bool starts_line(char16_t unit) { return unit == u'\n' || unit == u'\r' || unit == u'\u2028' || unit == u'\u2029'; }

// "t1=the ball" at the start of a line: a lower-case letter, digits, "=" and a name that runs to the
// first ";" or line feed.
void read_entry(std::u16string_view line, Json& nearby) {
  if (line.empty() || line[0] < u'a' || line[0] > u'z') return;
  // end scans past the digits; "t12=cup" gives end 3, id "t12" and name "cup".
  std::size_t end = 1;
  while (end < line.size() && line[end] >= u'0' && line[end] <= u'9') ++end;
  // Needs at least one digit and an "=" right after them, so "t=x" and a bare "t1" add nothing.
  if (end == 1 || end >= line.size() || line[end] != u'=') return;
  const std::u16string_view rest = line.substr(end + 1);
  const std::u16string_view name = rest.substr(0, rest.find_first_of(u";\n"));
  if (name.empty()) return;
  nearby.push_back({{"id", js_text::utf16_to_utf8(line.substr(0, end))}, {"name", js_text::utf16_to_utf8(name)}});
}

}  // namespace

void LifeState::set_world_objects(std::u16string_view block) {
  Json nearby = Json::array();
  // Position 0 and every position after a line-break unit are tried; start may equal the size,
  // where the empty view makes read_entry return. An empty block gives an empty list.
  for (std::size_t start = 0; start <= block.size(); ++start) {
    if (start == 0 || starts_line(block[start - 1])) read_entry(block.substr(start), nearby);
  }
  // The whole world document is replaced, so objects of an earlier block do not survive.
  world = {{"objects", {{"nearby", std::move(nearby)}}}};
}

void LifeState::apply_jar_event(const Json& event) {
  const Json* id_value = js_text::member(&event, "id");
  const Json* kind_value = js_text::member(&event, "kind");
  if (!js_text::truthy(id_value) || !js_text::truthy(kind_value)) return;
  const std::string id = json_to_utf8_text(id_value);
  const std::string kind = json_to_utf8_text(kind_value);
  const double time = now();
  // Only kinds that human_event_text accepts become the last event; the branches below run either
  // way.
  if (human_event_text(kind)) last_event = LastEvent{kind, id, time};
  if (kind == "human.returned") {
    for (Want& want : wants) {
      // Only pending wants triggered by a return whose expiry is strictly after now become ready.
      if (want.status == "pending" && want.trigger == "return" && want.expires > time) want.ready = 1;
    }
  } else if (kind == "ball.kicked") {
    record_encounter("t1", "motion", id);
  } else if (kind == "bowl.filled") {
    record_encounter("t2", "sight", id);
  }
}

void LifeState::record_encounter(std::string_view target, std::string_view sense, std::string_view source) {
  const std::optional<std::string_view> described = jar_sense_text(target, sense);
  // A target and sense without descriptive text are never recorded.
  if (!described || described->empty()) return;
  const double time = now();
  const auto same = std::find_if(encounters.begin(), encounters.end(), [&](const Encounter& encounter) {
    return encounter.target == target && encounter.sense == sense;
  });
  // A repeat of the same target and sense keeps its first time and sequence number and only
  // refreshes last_at and source, so seq orders encounters by first appearance.
  if (same != encounters.end()) {
    same->last_at = time;
    same->source = std::string(source);
  } else {
    encounters.push_back({std::string(target), std::string(sense), time, time, std::string(source), take_seq()});
  }
  rebuild_knowledge();
}

void LifeState::rebuild_knowledge() {
  std::vector<const Encounter*> recent;
  for (const Encounter& encounter : encounters) recent.push_back(&encounter);
  // Newest last_at first; equal times go to the lower seq, the encounter recorded first.
  std::stable_sort(recent.begin(), recent.end(), [](const Encounter* a, const Encounter* b) {
    return a->last_at != b->last_at ? a->last_at > b->last_at : a->seq < b->seq;
  });
  if (recent.size() > max_known_encounters) recent.resize(max_known_encounters);
  last_encounter_target = recent.empty() ? std::string() : recent.front()->target;

  knowledge.clear();
  for (const Encounter* encounter : recent) {
    const JarObject* object = find_jar_object(encounter->target);
    const std::optional<std::string_view> text = jar_sense_text(encounter->target, encounter->sense);
    // An encounter whose target is no known jar object is left out of knowledge but still took one
    // of the 32 places.
    if (object == nullptr || !text || text->empty()) continue;
    std::string source = js_text::utf16_to_utf8(js_text::trim_view(js_text::utf8_to_utf16(encounter->source)));
    Json record = Json::object();
    record["id"] = encounter->target + ":" + encounter->sense;
    record["domain"] = "objects";
    record["topic"] = object->name;
    record["text"] = *text;
    record["confidence"] = 0.75;
    // The trimmed event id; an empty or whitespace-only one becomes "knowledge".
    record["source"] = source.empty() ? "knowledge" : source;
    record["tags"] = Json::array({encounter->target});
    record["metadata"] = {{"target", encounter->target}, {"sense", encounter->sense}};
    knowledge.push_back(std::move(record));
  }
}

void LifeState::reset() {
  wants.clear();
  encounters.clear();
  evidence.clear();
  dispositions.clear();
  last_event.reset();
  world = empty_world();
  // With encounters empty this clears knowledge and last_encounter_target.
  rebuild_knowledge();
}

}  // namespace pimlet
