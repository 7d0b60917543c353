/*
 * Follows each voice turn through open, confirm and close, which share the four fields. confirm
 * acts only on the turn that open last recorded, and close clears whatever still names the closing
 * turn.
 */
#include "game/host/voice_turn_tracker.h"

namespace pimlet {

bool VoiceTurnTracker::open(const std::string& turn, bool companion_speaking) {
  open_turn = turn;
  // An engaged but empty barge_wait is claimed by the first turn that opens after it was set.
  if (barge_wait && barge_wait->empty()) barge_wait = turn;
  unconfirmed_turn.clear();
  // When the companion is silent, or the id is empty, or the turn was already confirmed, the turn
  // may cut in at once.
  if (!companion_speaking || turn.empty() || turn == confirmed_turn) return true;
  unconfirmed_turn = turn;
  return false;
}

int VoiceTurnTracker::confirm(const std::string& turn) {
  if (turn.empty() || turn != open_turn) return 0;
  confirmed_turn = turn;
  bool waited = false;
  if (turn == unconfirmed_turn) {
    unconfirmed_turn.clear();
    waited = true;
  }
  if (barge_wait && *barge_wait == turn) {
    barge_wait.reset();
    return 1;
  }
  return waited ? 2 : 0;
}

void VoiceTurnTracker::close(const std::string& turn) {
  if (turn.empty()) return;
  if (open_turn == turn) open_turn.clear();
  if (unconfirmed_turn == turn) unconfirmed_turn.clear();
  if (barge_wait && *barge_wait == turn) barge_wait.reset();
}

}  // namespace pimlet
