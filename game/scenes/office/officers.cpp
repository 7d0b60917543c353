/*
 * Resolves a robot word from the user to the ids of officers in the office state. find_robots
 * first gathers the officers that count as nearby. It answers "nearby" and "robot" from that
 * group. It matches "patrol", "inspector" or any other word against each officer's role or id
 * member. robot_ids turns the chosen officers into text ids, in the order they appear in the
 * state.
 */
#include "game/scenes/office/officers.h"

#include <nlohmann/json.hpp>

#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet::game::office {
namespace {

using js_text::Json;

// True only when the member exists, is a JSON string and equals wanted exactly. A numeric id
// therefore never matches a word.
bool string_member_is(const Json& object, const char* name, std::string_view wanted) {
  const Json* value = js_text::find_member(&object, name);
  return value && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

// An empty selection becomes nothing rather than an empty list, so a word that matches no officer
// counts as unresolved.
std::optional<std::vector<std::string>> ids_or_nothing(const std::vector<const Json*>& officers) {
  if (officers.empty()) return std::nullopt;
  return robot_ids(officers);
}

}  // namespace

bool is_nearby_officer(const Json& officer) {
  if (js_text::is_true(js_text::member(&officer, "nearby"))) return true;
  // NaN from a missing or non-numeric distance fails the comparison.
  return js_text::value_to_number(js_text::member(&officer, "distance")) <= 6;
}

std::vector<std::string> robot_ids(const std::vector<const Json*>& officers) {
  std::vector<std::string> ids;
  ids.reserve(officers.size());
  for (const Json* officer : officers) {
    // The id is turned into text with the JS-style conversion, whatever its JSON type.
    ids.push_back(js_text::utf16_to_utf8(js_text::to_string(js_text::member(officer, "id"))));
  }
  return ids;
}

std::optional<std::vector<std::string>> find_robots(std::string_view word, const Json& office_state) {
  const Json& officers = js_text::as_array(js_text::find_member(&office_state, "officers"));
  std::vector<const Json*> near;
  for (const Json& officer : officers) {
    if (is_nearby_officer(officer)) near.push_back(&officer);
  }
  if (word == "nearby") {
    // Gives nothing only when the floor has no officers. Officers that are all far away give an
    // empty list.
    if (officers.empty()) return std::nullopt;
    return robot_ids(near);
  }
  if (word == "robot") {
    // "robot" resolves only when exactly one officer is near. Zero or two or more near officers
    // leave it ambiguous.
    if (near.size() != 1) return std::nullopt;
    return robot_ids(near);
  }
  // Any other word is compared with the id member. "patrol" and "inspector" switch to the role
  // member with a fixed role text, so "inspector" picks every officer whose role is "desk
  // inspector".
  const char* member = "id";
  std::string_view wanted = word;
  if (word == "patrol") {
    member = "role";
    wanted = "paired patrol";
  } else if (word == "inspector") {
    member = "role";
    wanted = "desk inspector";
  }
  std::vector<const Json*> chosen;
  for (const Json& officer : officers) {
    if (string_member_is(officer, member, wanted)) chosen.push_back(&officer);
  }
  return ids_or_nothing(chosen);
}

}  // namespace pimlet::game::office
