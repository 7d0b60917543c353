/*
 * Reads typed members from the game page's JSON, caches compiled caseless patterns, edits
 * named-value lists, and builds reply voices and entity summaries. The ordered_json readers go
 * through first_member, which walks members in stored order so a repeated key resolves to its
 * first occurrence; the plain json overloads use find instead. The readers return their fallback,
 * false or null when the value is not an object or the member has another type.
 */
#include "game/host/runtime_support.h"

#include <limits>
#include <map>

#include "text/js_rule.h"
#include "text/js_string.h"

namespace pimlet::game {
namespace {

using Json = nlohmann::ordered_json;

// The first member of that name, walking the object in its stored order.
const Json* first_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [name, value] : object.items()) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace

// With {"id":5}, asking for "id" gives the fallback, since only strings count.
std::string field_text(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = first_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Integers and floating numbers both count and are read as double.
double field_number(const Json& object, std::string_view key, double fallback) {
  const Json* value = first_member(object, key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

// Only a boolean true gives true; the string "true" gives false.
bool field_flag(const Json& object, std::string_view key) {
  const Json* value = first_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = first_member(object, key);
  // Points into the object, so it stays valid only while that member is unchanged.
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::string field_text(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

bool field_flag(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

const Json* field_object(const Json* object, std::string_view key) {
  if (!object) return nullptr;
  const Json* value = first_member(*object, key);
  return value && value->is_object() ? value : nullptr;
}

// Empty when "actors" or its "nearby" is missing or not an array; entries that are not objects are
// skipped.
std::vector<const Json*> nearby_actors(const Json& snapshot) {
  std::vector<const Json*> actors;
  const Json* holder = field_object(&snapshot, "actors");
  const Json* nearby = holder ? first_member(*holder, "nearby") : nullptr;
  if (!nearby || !nearby->is_array()) return actors;
  for (const Json& actor : *nearby) {
    if (actor.is_object()) actors.push_back(&actor);
  }
  return actors;
}

bool rule_test(std::string_view pattern, std::u16string_view text) {
  // Keyed by pattern text; std::less<> lets a string_view find an entry without building a string.
  static std::map<std::string, js_text::Rule, std::less<>> cache;
  auto found = cache.find(pattern);
  if (found == cache.end()) {
    // Compiled before it is stored, so a pattern that fails is not cached.
    js_text::Rule rule = js_text::Rule::from_js(js_text::utf8_to_utf16(pattern), true);
    found = cache.emplace(std::string(pattern), std::move(rule)).first;
  }
  return found->second.test(text);
}

Json named_values_json(const std::vector<NamedValue>& values) {
  Json out = Json::object();
  // Names become UTF-8 keys; a later duplicate name overwrites the earlier value.
  for (const NamedValue& entry : values) out[js_text::utf16_to_utf8(entry.name)] = entry.value;
  return out;
}

// Linear scan that returns the first entry with that name.
double value_of(const std::vector<NamedValue>& values, std::u16string_view name) {
  for (const NamedValue& entry : values) {
    if (entry.name == name) return entry.value;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Updates the first matching entry in place, or appends, so entries keep the order of their first
// insertion.
void set_value(std::vector<NamedValue>& values, std::u16string_view name, double value) {
  for (NamedValue& entry : values) {
    if (entry.name == name) {
      entry.value = value;
      return;
    }
  }
  values.push_back({std::u16string(name), value});
}

pocket::Policy::Options speech_options_from_voice(const ReplyVoice& voice) {
  pocket::Policy::Options options;
  options.mood = js_text::utf16_to_utf8(voice.style);
  if (voice.emotion) options.emotion = js_text::utf16_to_utf8(*voice.emotion);
  options.intensity = voice.intensity;
  return options;
}

// Starts as neutral with no emotion or intensity; each member replaces its default only when it
// has the right type.
ReplyVoice voice_from_json(const Json& description) {
  ReplyVoice voice{u"neutral", std::nullopt, std::nullopt};
  if (const Json* style = first_member(description, "style"); style && style->is_string()) {
    voice.style = js_text::utf8_to_utf16(style->get_ref<const std::string&>());
  }
  if (const Json* emotion = first_member(description, "emotion"); emotion && emotion->is_string()) {
    voice.emotion = js_text::utf8_to_utf16(emotion->get_ref<const std::string&>());
  }
  if (const Json* intensity = first_member(description, "intensity"); intensity && intensity->is_number()) {
    voice.intensity = intensity->get<double>();
  }
  return voice;
}

const ReplyVoice& quiet_voice() {
  // Built once on first use and shared.
  static const ReplyVoice voice = voice_from_json(Json{{"style", "quiet"}, {"emotion", "sad"}, {"intensity", 0.9}});
  return voice;
}

// "id", "kind" and "name" are always present, empty when missing; "distance" and "position" are
// copied only when present.
Json entity_summary(const Json* entity) {
  if (!entity) return nullptr;
  Json summary = Json::object();
  if (const Json* distance = first_member(*entity, "distance"); distance && distance->is_number()) {
    summary["distance"] = *distance;
  }
  summary["id"] = field_text(*entity, "id", "");
  summary["kind"] = field_text(*entity, "kind", "");
  summary["name"] = field_text(*entity, "name", "");
  if (const Json* position = first_member(*entity, "position")) summary["position"] = *position;
  return summary;
}

}  // namespace pimlet::game
