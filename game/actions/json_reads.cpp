/*
 * Reads JSON values without failing on the wrong type. The text and number reads fall back to a
 * given default, and the string, kind and tag reads give empty or false on anything that is not
 * the expected type. parse_json_text parses one whole value and refuses too-deep nesting as soon
 * as the parser reaches it.
 */
#include "game/actions/json_reads.h"

#include <cmath>

#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game {

std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback) {
  const std::u16string text = js_text::string_or(value, u"");
  // An empty converted string, which includes a missing member, gives the fallback.
  return text.empty() ? std::string(fallback) : js_text::utf16_to_utf8(text);
}

double json_number_or(const nlohmann::ordered_json* value, double fallback) {
  const double number = js_text::value_to_number(value);
  // NaN or infinity, as Number() gives for non-numeric text, yields the fallback.
  return std::isfinite(number) ? number : fallback;
}

std::string json_string_or_empty(const nlohmann::ordered_json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::u16string entity_kind(const nlohmann::ordered_json* entity) {
  const nlohmann::ordered_json* kind = js_text::member(entity, "kind");
  return kind != nullptr && kind->is_string() ? js_text::to_utf16(kind->get_ref<const std::string&>()) : u"";
}

bool has_tag(const nlohmann::ordered_json* entity, std::string_view tag) {
  const nlohmann::ordered_json* tags = js_text::member(entity, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  for (const nlohmann::ordered_json& element : *tags) {
    if (element.is_string() && element.get_ref<const std::string&>() == tag) return true;
  }
  return false;
}

namespace actions {

nlohmann::ordered_json parse_json_text(std::string_view text, const JsonParseCallback& callback) {
  // Copying, comparing and writing a value recurse once per level: a page or a file of a million
  // brackets would overflow the stack long after it was read.
  const JsonParseCallback guarded = [&callback](int depth, nlohmann::ordered_json::parse_event_t event,
                                                nlohmann::ordered_json& parsed) {
    // The check fires at each object or array start, so the exception stops the parse before the
    // deeper value is built.
    if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
         event == nlohmann::ordered_json::parse_event_t::array_start) &&
        depth >= kJsonDepthLimit) {
      throw JsonParseError("JSON nested deeper than 64 levels");
    }
    // With no callback every value is kept; otherwise the caller's callback still decides.
    return callback ? callback(depth, event, parsed) : true;
  };
  // The last two arguments are allow_exceptions true and ignore_comments false, so a syntax error
  // throws and comments are rejected.
  return nlohmann::ordered_json::parse(text.begin(), text.end(), guarded, true, false);
}

}  // namespace actions
}  // namespace pimlet::game
