#pragma once

// The seam between a game runtime and the planner, steps parser and binder of the web game: five
// function objects, any of which a runtime may leave empty.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/step.h"
#include "game/world/snapshot.h"

namespace pimlet::game {
class GameWorld;
}

namespace pimlet {

struct ActionLayer {
  std::function<std::vector<nlohmann::json>(const std::vector<game::Step>&, const game::Snapshot&, game::GameWorld&,
                                            std::u16string_view)>
      bind;
  std::function<std::optional<std::vector<game::Step>>(std::u16string_view, const game::Snapshot&,
                                                       const nlohmann::json*)>
      parse_steps;
  std::function<nlohmann::ordered_json(std::u16string_view, const game::Snapshot&, const nlohmann::json*)> plan;
  std::function<bool(std::u16string_view)> is_status_question;
  std::function<std::optional<std::string>(std::u16string_view, const game::Snapshot&)> single_referent;
};

namespace game::actions {

// The layer's bind: the binder's refusal becomes a plain runtime error with the same message; the
// words are not read.
std::vector<nlohmann::json> layer_bind(const std::vector<Step>& steps, const Snapshot& snapshot, GameWorld& world,
                                       std::u16string_view utterance);

}  // namespace game::actions
}  // namespace pimlet
