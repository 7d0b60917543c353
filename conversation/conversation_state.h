#pragma once

// The jar state the conversation owns beside its memory store, as far as the conversation itself
// reads it: the action results and the summoning record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "life/summoning_cue.h"

namespace pimlet {

// The outcome of one of the companion's actions, as the page reported it.
struct ActionResult {
  std::u16string code;
  std::u16string target;  // "-" when none
  std::u16string status;
  std::u16string reason;
};

}  // namespace pimlet
