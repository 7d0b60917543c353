/*
 * Turns a JSON event object into a JarEvent, field by field, and turns a list of UTF-16 ids back
 * into a JSON array. Each member is copied only when it is present with the expected type. A
 * partial object therefore leaves the other fields of the passed event as they were.
 */
#include "conversation/jar_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "conversation/conversation_text.h"

namespace pimlet {
namespace {

// Returns a pointer into the object, or null when the key is absent; callers check the type before
// use.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The value must be a string, since get_ref throws on any other type.
std::u16string text_of(const nlohmann::json& value) { return utf8_to_utf16(value.get_ref<const std::string&>()); }

}  // namespace

void read_jar_event(const nlohmann::json& object, JarEvent& event) {
  if (!object.is_object()) return;
  if (const auto* value = member(object, "id"); value && value->is_string()) event.id = text_of(*value);
  if (const auto* value = member(object, "kind"); value && value->is_string()) event.kind = text_of(*value);
  if (const auto* value = member(object, "target"); value && value->is_string()) event.target = text_of(*value);
  if (const auto* value = member(object, "summary"); value && value->is_string()) event.summary = text_of(*value);
  // Facts are appended in the object's key order. A fact that is null, an array or an object is
  // skipped.
  if (const auto* facts = member(object, "facts"); facts && facts->is_object()) {
    for (const auto& [name, value] : facts->items()) {
      EventFact fact;
      fact.name = utf8_to_utf16(name);
      if (value.is_string()) {
        fact.value = text_of(value);
      } else if (value.is_boolean()) {
        fact.value = value.get<bool>();
      } else if (value.is_number()) {
        fact.value = value.get<double>();
      } else {
        continue;
      }
      event.facts.push_back(std::move(fact));
    }
  }
  // A parent is set only from a string parentId. Its chainId is optional and stays empty when
  // absent or not a string.
  if (const auto* parent = member(object, "parentId"); parent && parent->is_string()) {
    const auto* chain = member(object, "chainId");
    event.parent = EventParent{text_of(*parent), chain && chain->is_string() ? text_of(*chain) : std::u16string()};
  }
  if (const auto* value = member(object, "key"); value && value->is_string()) event.key = text_of(*value);
  if (const auto* value = member(object, "evaluate"); value && value->is_boolean()) event.evaluate = value->get<bool>();
}

nlohmann::json event_ids_json(const std::vector<std::u16string>& ids) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::u16string& id : ids) array.push_back(utf16_to_utf8(id));
  return array;
}

}  // namespace pimlet
