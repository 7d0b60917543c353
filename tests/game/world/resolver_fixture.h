/*
 * Parses raw world text into a WorldView at a fixed clock and builds a TargetResolver from that
 * view, so tests can resolve intents and compare the chosen entities by their id strings. The view
 * is declared before the resolver, so it is built first and is ready when the resolver's
 * initialiser is given it. World can't be copied, so tests pass it by reference or hold it through
 * a pointer.
 */
#pragma once

// A world view built from a raw snapshot with a target resolver over it, and short printers of entities.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/world/target_resolver.h"
#include "game/world/world_view.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet::game::testing {

inline Json parse(const std::string& text) { return parse_json<Json>(text); }

// The entity's "id" text, or "-" for none.
inline std::string id_of(const Json* entity) {
  if (entity == nullptr || entity->is_null()) return "-";
  return js_text::to_utf8(js_text::string_or(js_text::member(entity, "id"), u""));
}

inline std::string ids_of(const std::vector<const Json*>& entities) {
  std::string ids;
  // Joins ids with commas and puts no separator before the first, so a wolf entity followed by a
  // null gives "wolf,-".
  for (const Json* entity : entities) ids += (ids.empty() ? "" : ",") + id_of(entity);
  return ids;
}

inline std::string ids_of(const Json& array) {
  std::string ids;
  for (const Json& entity : js_text::as_array(&array)) ids += (ids.empty() ? "" : ",") + id_of(&entity);
  return ids;
}

struct World {
  // now defaults to 100000 and is handed to build_world_view together with the parsed snapshot.
  explicit World(const std::string& raw, double now = 100000)
      : view(build_world_view(parse(raw), now)), resolver(view) {}
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const Json* at(const char* first, const char* second = nullptr) const {
    const Json* value = js_text::member(&view.world, first);
    return second == nullptr ? value : js_text::member(value, second);
  }
  // An index past the end of the list gives nullptr rather than reading out of range.
  const Json* listed(const char* first, const char* second, std::size_t index) const {
    const Json& list = js_text::as_array(at(first, second));
    return index < list.size() ? &list[index] : nullptr;
  }

  WorldView view;
  TargetResolver resolver;
};

}  // namespace pimlet::game::testing
