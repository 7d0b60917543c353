#pragma once

// The gate between steps and game actions: a list of steps becomes the action records a game page
// executes only when every step names a known action, aims at a target the action may take that is
// still there, fits the kind of thing the action needs and carries only declared, well-typed
// arguments. A list is bound whole or not at all.

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "game/actions/action_catalog.h"
#include "game/actions/step.h"
#include "game/world/snapshot.h"

namespace pimlet::game {
class GameWorld;
}

namespace pimlet::game::actions {

// A rejected list; the message is meant for the player.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The world as it is now, for one bind.
struct BindContext {
  const std::unordered_set<std::string>& present_ids;
  std::u16string_view area;
  std::vector<nlohmann::ordered_json> live_targets;
  const nlohmann::ordered_json* world = nullptr;
};

// {"id", "targetId", "arguments"}
using BoundAction = nlohmann::ordered_json;

using SchemaSource = const std::vector<ActionSchema>& (*)();

// Asks the world for its live targets only when a step attacks, chases, warns or covers.
std::vector<BoundAction> bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot, const GameWorld& world);
std::vector<BoundAction> bind_actions(const std::vector<Step>& steps, const Snapshot& snapshot,
                                      const BindContext& context, SchemaSource schema = &action_schema);

}  // namespace pimlet::game::actions
