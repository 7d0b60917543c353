/*
 * Keeps at most one interrupted voice turn: note records it only for an early voice barge-in by a
 * different turn, and take hands it out once.
 */
#include "conversation/barge_in_turn.h"

#include <utility>

namespace pimlet {

void BargeInTurn::note(std::string_view reason, std::string_view source, double fraction, std::string turn_id,
                       std::u16string text, std::string barge_in_turn_id) {
  // The negated comparison also rejects a NaN fraction. For example, a reply heard to 0.3 of its
  // length records nothing.
  if (reason != "barge_in" || (source != "voice" && source != "voice_revision") || !(fraction < 0.25) ||
      turn_id.empty() || barge_in_turn_id.empty() || turn_id == barge_in_turn_id) {
    return;
  }
  // A new record replaces any older one.
  turn_ = Turn{std::move(turn_id), std::move(text), std::move(barge_in_turn_id)};
}

std::optional<BargeInTurn::Turn> BargeInTurn::take(bool condition) {
  // Moved out and reset before the condition is checked, so a second take returns nothing.
  std::optional<Turn> taken = std::move(turn_);
  turn_.reset();
  if (!taken || !condition) return std::nullopt;
  return taken;
}

}  // namespace pimlet
