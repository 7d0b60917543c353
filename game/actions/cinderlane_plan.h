#pragma once

// The web-game planner's answer (steps, a line to say, the road's reason, the recognised intent), its
// JSON form, the status questions that are answered in words, and the step a finished reply promised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/step.h"
#include "game/world/snapshot.h"

namespace pimlet::game {

struct CinderlanePlan {
  std::vector<Step> steps;
  std::u16string reply;
  std::u16string reason;
  std::optional<std::string> intent;
};

namespace cinderlane {

// {"none", "-", {}}: a step that does nothing, for a plan that only speaks.
Step make_none_step();
CinderlanePlan reply_plan(std::u16string_view reply, std::u16string_view reason);
CinderlanePlan steps_plan(std::vector<Step> steps, std::u16string_view reason);
// {"steps": [{"name", "target", "args"}...], "reply", "reason"[, "intent"]}
nlohmann::ordered_json plan_to_json(const CinderlanePlan& plan);
// "are you following me?", "are you sitting?", "are you standing on the moon plate?"
bool is_status_question(std::u16string_view utterance);
// The steps to use in place of the reply's: the fetch or pick-up the player asked for when the reply did
// nothing but promised in words to fetch it; otherwise a copy of the reply's steps.
std::vector<Step> steps_from_reply_promise(const std::vector<Step>& steps, std::u16string_view reply,
                                           std::u16string_view utterance, const Snapshot& snapshot);

}  // namespace cinderlane
}  // namespace pimlet::game
