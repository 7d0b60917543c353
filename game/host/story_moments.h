#pragma once

// The fixed knowledge behind the web-game companion's lines that need no brain: the story moments that
// tie a moment of the game's story to an area and to the brain's instruction for it, the reaction kinds
// spoken almost at once, and the lines for the player's death.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

struct StoryMoment {
  std::optional<std::string> area;  // the scene's "cellId" the moment belongs to; none: anywhere
  std::string line;                 // the brain's instruction for the moment
};

// Built once, keyed by the moment's kind.
const std::vector<std::pair<std::string, StoryMoment>>& story_moments();
// None for no key or a kind that is not a story moment.
const StoryMoment* find_story_moment(const std::optional<std::string>& kind);

// Reactions to danger: held only a moment before they are spoken.
const std::set<std::string, std::less<>>& reaction_danger_kinds();

// What the companion says when the player dies, by his relation to the player ("hostile", "bonded",
// anything else guarded).
const std::vector<std::u16string>& player_died_lines(std::string_view relation);

}  // namespace pimlet
