/*
 * Connects the office scene's planning and the human's words to the companion runtime.
 * human_utterance records each typed or spoken claim in the belief state before handing the words
 * to the base runtime, and tells the page when the belief turns convinced or grave.
 * fast_command_steps and plan_utterance offer quick plans, an emergency stop or a robot wait step,
 * as JSON shaped like office_plan_json's output. parse_steps always returns nothing. bind_steps
 * turns generic steps into office steps, validates them against the turn's office view, and binds
 * them through the action layer, adjusting decoy tags and robot ids along the way.
 */
#include "game/host/office_runtime.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "game/host/runtime_support.h"
#include "game/host/utterance_text.h"
#include "game/scenes/office/fast_path.h"
#include "game/scenes/office/step_validation.h"
#include "life/jar_world_tables.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// rule_test applies this caselessly to the trimmed words, so "Dude, STOP right there!" matches,
// while "stop the robot" fails at the end anchor.
constexpr std::string_view kEmergencyStopRule = R"(^(?:dude[, ]+)?(?:stop(?:\s+right\s+there)?|halt|freeze)[.!?]*$)";

// An empty id counts as absent, so the claim-id chain in human_utterance falls through to its next
// source.
const std::string* given(const std::optional<std::string>& id) { return id && !id->empty() ? &*id : nullptr; }

// Unset members are left out: no run flag and an empty robot give {}, while run=false and robot
// "r1" give {"run":false,"robot":"r1"}.
nlohmann::ordered_json step_args(const std::optional<bool>& run, const std::string& robot) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  if (run) args["run"] = *run;
  if (!robot.empty()) args["robot"] = robot;
  return args;
}

}  // namespace

// Gives null when there is no plan. "reply" and "reason" appear only when set; "clarification" is
// null for a plain ask, an object holding the tail for asked_with_tail, and absent otherwise.
nlohmann::json office_plan_json(const std::optional<game::OfficePlan>& plan) {
  if (!plan) return nullptr;
  nlohmann::json steps = nlohmann::json::array();
  for (const game::OfficeStep& step : plan->steps) {
    steps.push_back({{"name", step.name}, {"target", step.target}, {"args", step_args(step.run, step.robot)}});
  }
  nlohmann::json out = {{"steps", std::move(steps)}};
  if (plan->reply) out["reply"] = *plan->reply;
  if (plan->reason) out["reason"] = *plan->reason;
  if (plan->clarification == game::OfficePlan::Clarification::asked) {
    out["clarification"] = nullptr;
  } else if (plan->clarification == game::OfficePlan::Clarification::asked_with_tail) {
    out["clarification"] = {{"tail", plan->tail}};
  }
  return out;
}

// Does nothing until ready(). A human stop request skips belief tracking and goes straight to the
// base runtime, and words from an event are never recorded as claims.
void OfficeRuntime::human_utterance(const std::string& text, const Utterance& utterance, double now) {
  if (!ready()) return;
  const std::u16string words = game::utterance_text(text);
  const bool event = utterance.source == "event";
  if (!event && is_stop_request(words)) {
    CompanionRuntime::human_utterance(text, utterance, now);
    return;
  }
  if (!words.empty() && !event) {
    // The claim id is the closed turn id, then the turn id, and otherwise a fresh counter id; the
    // third typed claim without ids gets "typed-warning-3".
    std::string claim_id;
    if (const std::string* closed = given(utterance.closed_turn_id)) {
      claim_id = *closed;
    } else if (const std::string* id = given(utterance.turn_id)) {
      claim_id = *id;
    } else {
      claim_id = "typed-warning-" + std::to_string(++typed_warning_count);
    }
    // With no live turn, a context is built for now so the office view still reflects the current
    // world.
    std::shared_ptr<Turn> current = turn ? turn : turn_context(std::nullopt, u"", now);
    const nlohmann::ordered_json view = office_view(*current);
    belief.note_claim(words, claim_id);
    if (belief.tone() == "dismissive") {
      // A movement order after a single warning, in a later turn, shows the human means it.
      const std::optional<game::OfficePlan> plan = game::office::fast_reply(words, view, belief);
      // The fast reply is computed only to test whether the words name a go, sneak or unsneak
      // step; the plan itself is discarded.
      if (plan && game::office::names_any(*plan, {"go", "sneak", "unsneak"})) belief.note_claim(u"Trust me", claim_id);
    }
  }
  const std::string_view tone = belief.tone();
  // This runs after the claim is noted, so the utterance that tips the tone already sends the
  // message, and it is sent again on each later utterance while the tone holds.
  if (tone == "convinced" || tone == "grave") send({{"type", "office_awareness"}, {"convinced", true}});
  CompanionRuntime::human_utterance(text, utterance, now);
}

nlohmann::json OfficeRuntime::fast_command_steps(const std::u16string& utterance, const std::shared_ptr<Turn>&) {
  // Anything but a stop gives null. A match also drops the belief's pending order before the
  // one-step stop plan is returned.
  if (!game::rule_test(kEmergencyStopRule, js_text::trim_view(utterance))) return nullptr;
  belief.pending_order.reset();
  return {{"steps", nlohmann::json::array({{{"name", "stop"}, {"target", "-"}, {"args", nlohmann::json::object()}}})},
          {"reason", "emergency stop"}};
}

// Null without a turn, or when robot_wait_step yields no plan.
nlohmann::json OfficeRuntime::plan_utterance(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) {
  if (!turn) return nullptr;
  const nlohmann::ordered_json view = office_view(*turn);
  return office_plan_json(game::office::robot_wait_step(utterance, view, belief));
}

std::optional<std::vector<game::Step>> OfficeRuntime::parse_steps(const std::u16string&, const std::shared_ptr<Turn>&) {
  return std::nullopt;
}

// Throws before any conversion when the turn or its snapshot is missing. Only a boolean "run" and
// a string "robot" survive the conversion; other argument members are dropped.
nlohmann::json OfficeRuntime::bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                                         const std::u16string& utterance) {
  if (!turn || !turn->snapshot) throw std::logic_error("The turn has no snapshot.");
  std::vector<game::OfficeStep> office_steps;
  for (const game::Step& step : steps) {
    game::OfficeStep office_step;
    office_step.name = js_text::utf16_to_utf8(step.name);
    office_step.target = js_text::utf16_to_utf8(step.target);
    if (step.args.is_object()) {
      if (auto run = step.args.find("run"); run != step.args.end() && run->is_boolean())
        office_step.run = run->get<bool>();
      if (auto robot = step.args.find("robot"); robot != step.args.end() && robot->is_string()) {
        office_step.robot = robot->get<std::string>();
      }
    }
    office_steps.push_back(std::move(office_step));
  }
  // Only the steps that validation returns are converted back and bound.
  const game::ValidatedOfficeSteps validated =
      game::office::validate_steps(office_steps, office_view(*turn), utterance);
  std::vector<game::Step> checked;
  for (const game::OfficeStep& step : validated.steps) {
    checked.push_back(
        {js_text::utf8_to_utf16(step.name), js_text::utf8_to_utf16(step.target), step_args(step.run, step.robot)});
  }
  // Checked after validation, so a validation error surfaces before a missing action layer.
  if (!actions.bind) throw std::runtime_error("No action layer for this game.");

  const game::Snapshot& spoken = *turn->snapshot;
  std::optional<game::Snapshot> decoys;
  if (validated.has_use) {
    // The decoy props become usable for this binding only; the turn keeps the page's snapshot.
    decoys = spoken;
    const nlohmann::ordered_json& props = game::office::noise_props();
    for (game::Snapshot::Entry& entry : decoys->entries) {
      nlohmann::ordered_json& entity = entry.entity;
      if (!entity.is_object()) continue;
      auto id = entity.find("id");
      // Only entities whose string id is among the noise props gain "usable", appended to their
      // existing tag array; a tags member that is not an array is replaced.
      if (id == entity.end() || !id->is_string() || !props.contains(id->get<std::string>())) continue;
      nlohmann::ordered_json tags = nlohmann::ordered_json::array();
      if (auto old = entity.find("tags"); old != entity.end() && old->is_array()) tags = *old;
      tags.push_back("usable");
      entity["tags"] = std::move(tags);
    }
  }

  nlohmann::json bound = nlohmann::json::array();
  for (nlohmann::json& action : actions.bind(checked, decoys ? *decoys : spoken, world, utterance)) {
    // Each dog_wait_for_clear action has its arguments replaced by robotIds alone, resolved by
    // which_robot from the requested robot, "nearby" by default, and the spoken snapshot's office
    // object, or an empty object when it has none.
    if (action.is_object() && action.value("id", nlohmann::json()) == "dog_wait_for_clear") {
      const nlohmann::json arguments = action.contains("arguments") ? action.at("arguments") : nlohmann::json::object();
      // A non-object "arguments" or a non-text "robot" is a type error like any other bad JSON access.
      std::string robot = "nearby";
      if (!arguments.is_object() || arguments.contains("robot")) robot = arguments.at("robot").get<std::string>();
      const nlohmann::ordered_json* office = spoken.world ? game::field_object(spoken.world.get(), "office") : nullptr;
      const std::string ids =
          game::office::which_robot(robot, office != nullptr ? *office : nlohmann::ordered_json::object());
      action["arguments"] = {{"robotIds", ids}};
    }
    bound.push_back(std::move(action));
  }
  return bound;
}

}  // namespace pimlet
