#pragma once

// One companion step as a reply, a planner or the steps parser writes it: a semantic action name, its
// target ("-" or empty for none, "player", or a short id of the speaking-turn snapshot) and arguments.

#include <string>

#include <nlohmann/json.hpp>

namespace pimlet::game {

struct Step {
  std::u16string name;
  std::u16string target;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();

  bool operator==(const Step&) const = default;
};

}  // namespace pimlet::game
