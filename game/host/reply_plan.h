#pragma once

// The action plan read from a game reply, and the error of every refused plan.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/step.h"

namespace pimlet::game {

// One planned action of a reply: the shared step record.
using ReplyStep = Step;

// The validated reply: the speech the final feed handed out and 1 to 8 steps.
struct ReplyPlan {
  std::u16string speech;
  std::vector<ReplyStep> steps;
};

class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pimlet::game
