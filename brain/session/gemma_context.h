#pragma once

// A conversation's context as the session keeps it; a game swaps its own in through the lease and
// gives the jar's back later.

#include <cstdint>
#include <string>
#include <vector>

#include "brain/session/session_records.h"

namespace pimlet {

struct GemmaContext {
  std::string text;                // the system text (UTF-8)
  std::vector<HistoryTurn> turns;  // oldest first
  std::int32_t keep = 24;          // turns kept when the history is trimmed
  std::int32_t slack = 8;          // further turns allowed before trimming
  std::int32_t mode = 0;           // 0 jar, 1 "pimlet_web", 2 "tallyhall"

  // Only the last `keep` turns stay.
  void trim();
};

}  // namespace pimlet
