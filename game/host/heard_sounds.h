#pragma once

// The sounds the web-game companion obeys as if the player had spoken, in the order they are tried.

#include <array>
#include <string_view>

namespace pimlet::game {

struct HeardSound {
  std::string_view name;   // the score's key
  std::string_view words;  // what the player is taken to have said
  double lowest_score = 0;
  double cooldown_ms = 0;
};

inline constexpr std::array<HeardSound, 2> heard_sounds{{
    {"whistle", "follow me", 0.55, 4000},
    {"snap", "come here", 0.5, 2500},
}};

}  // namespace pimlet::game
