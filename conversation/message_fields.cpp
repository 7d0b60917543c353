/*
 * Each typed reader goes through message_member, which yields null for a non-object message or a
 * missing key. The reader then checks the JSON type and returns the caller's fallback instead of
 * converting, so a string "5" never reads as the number 5. The has_ checks report only presence
 * with the right type.
 */
#include "conversation/message_fields.h"

#include <nlohmann/json.hpp>

namespace pimlet {

const nlohmann::json* message_member(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  const auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

std::string text_field(const nlohmann::json& message, const char* key, std::string_view fallback) {
  const nlohmann::json* value = message_member(message, key);
  // A null, number or object under the key gives the fallback, never its dumped text.
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

double number_field(const nlohmann::json& message, const char* key, double fallback) {
  const nlohmann::json* value = message_member(message, key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

bool bool_field(const nlohmann::json& message, const char* key, bool fallback) {
  const nlohmann::json* value = message_member(message, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

bool has_bool(const nlohmann::json& message, const char* key) {
  const nlohmann::json* value = message_member(message, key);
  return value && value->is_boolean();
}

bool has_text(const nlohmann::json& message, const char* key) {
  const nlohmann::json* value = message_member(message, key);
  return value && value->is_string();
}

}  // namespace pimlet
