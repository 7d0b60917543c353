#pragma once

// The office world record of the tests: the sixteen cubicles under keys o0 to o15 in table order, each
// with its id and its code as "label".

#include <nlohmann/json.hpp>
#include <string>

#include "game/scenes/office/floor_map.h"

namespace pimlet::game::office::testing {

using Json = nlohmann::ordered_json;

inline Json office_world(Json office) {
  Json entities = Json::object();
  const auto& table = cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    entities["o" + std::to_string(i)] = {{"id", table[i].id}, {"label", table[i].code}};
  }
  return Json{{"state", {{"office", std::move(office)}}}, {"entities", std::move(entities)}};
}

// The key of the cubicle with that id.
inline std::string K(const std::string& id) {
  const auto& table = cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return "o" + std::to_string(i);
  }
  return "missing:" + id;
}

}  // namespace pimlet::game::office::testing
