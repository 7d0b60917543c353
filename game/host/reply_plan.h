#pragma once

// The action plan read from a game reply, and the error of every refused plan.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pimlet::game {

// One planned action of a reply. The planner's shared step record is not in the tree yet; this holds
// the same three fields (name, target, args) until the two are joined.
struct ReplyStep {
  std::u16string name;
  std::u16string target;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();

  bool operator==(const ReplyStep&) const = default;
};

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
