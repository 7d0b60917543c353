#pragma once

// The cue that tells the companion it was summoned only moments ago, given to the first few distinct
// turns after a summoning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet {

struct SummoningState {
  // The turns that got the cue since the last summoning; absent while no summoning is in progress.
  std::optional<std::vector<std::u16string>> turns;
  std::uint64_t limit = 5;
};

// The cue for this turn (empty when none), listing the turn while fewer than the limit are listed.
std::u16string track_phrase(SummoningState& state, std::u16string_view phrase);

}  // namespace pimlet
