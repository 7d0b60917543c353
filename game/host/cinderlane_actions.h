#pragma once

// The action layer of the companion web game: the planner, steps parser and binder of the web game
// behind the layer's five members, and the one plate the player's words name.

#include <optional>
#include <string>
#include <string_view>

#include "game/actions/action_layer.h"
#include "game/world/snapshot.h"

namespace pimlet {

// All five members set; they hold no state, so every layer returned behaves the same.
ActionLayer cinderlane_actions();
// The layer a runtime of the game id keeps: all five members for the web game, only bind for the office
// game, none for any other game.
ActionLayer action_layer_for_game(std::string_view game_id);

namespace game {

// The "id" of the single plate of the snapshot that the words name ("is there a plate next to you",
// "the wolf plate"); empty when that plate has no text id; nothing when no plate or several fit.
std::optional<std::string> single_plate_referent(std::u16string_view utterance, const Snapshot& snapshot);

}  // namespace game
}  // namespace pimlet
