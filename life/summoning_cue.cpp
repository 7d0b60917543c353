/*
 * Gives catalogue cue 116 while a summoning is in progress: a phrase already listed gets it again,
 * and a new phrase is listed and gets it until the limit is reached.
 */
#include "life/summoning_cue.h"

#include <algorithm>

#include "text/text_catalog.h"

namespace pimlet {

std::u16string track_phrase(SummoningState& state, std::u16string_view phrase) {
  if (!state.turns) return {};
  const std::u16string_view cue = catalog_wtext(116);
  std::vector<std::u16string>& turns = *state.turns;
  if (std::find(turns.begin(), turns.end(), phrase) != turns.end()) return std::u16string(cue);
  if (turns.size() >= state.limit) return {};
  if (!cue.empty()) turns.emplace_back(phrase);
  return std::u16string(cue);
}

}  // namespace pimlet
