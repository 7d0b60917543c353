#pragma once

#include <optional>
#include <string>

namespace pimlet {

// Which voice turn is open, which the voice pipeline confirmed as real speech, and a barge-in vote of the
// jar page waiting for that confirmation.
struct VoiceTurnTracker {
  std::string open_turn;
  std::string confirmed_turn;
  std::string unconfirmed_turn;  // opened over the companion's voice, not yet confirmed
  // An engaged empty value stands for the next turn that opens.
  std::optional<std::string> barge_wait;

  // True when the turn may cut the companion off at once.
  bool open(const std::string& turn, bool companion_speaking);
  // 1: the waiting barge vote is due; 2: a turn opened over his voice is now confirmed; 0 otherwise.
  int confirm(const std::string& turn);
  void close(const std::string& turn);
  void clear_barge_wait() { barge_wait.reset(); }
};

}  // namespace pimlet
