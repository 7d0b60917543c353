/*
 * Turns utterances and plans into game steps and bound actions through the optional callbacks held
 * in actions. For the web game it first applies a mood gate, built from answer_play_dead, that can
 * decide the plan itself. It judges whether a newly bound single action continues, restarts or
 * repeats recent work. It also builds the spoken answer to a status question from the companion
 * record in the world snapshot.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "conversation/command_rules.h"
#include "game/host/runtime_support.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// A finished action is compared against only within 30 s of its recorded time.
constexpr double kRepeatWindowMs = 30000;

// Action ids that can count as continuing the current batch.
bool fetch_type(std::string_view id) {
  return id == "dog_fetch" || id == "dog_pick_up" || id == "dog_loot" || id == "dog_sniff" ||
         id == "dog_investigate";
}

// Missing arguments read as an empty object, so absent and empty arguments compare equal.
nlohmann::json arguments_of(const nlohmann::json& action) {
  const auto found = action.find("arguments");
  return found != action.end() ? *found : nlohmann::json::object();
}

bool flag_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Unlike the events file's helper, a missing level here reads as NaN.
double level_of(const NamedLevels& levels, std::u16string_view name) {
  const std::optional<double> value = find_named_value(levels, name);
  return value ? *value : std::nan("");
}

const nlohmann::json* last_action_of(const std::shared_ptr<GameRuntime::Turn>& turn) {
  return turn && turn->last_action ? &*turn->last_action : nullptr;
}

const game::Snapshot& snapshot_of(const std::shared_ptr<GameRuntime::Turn>& turn) {
  // bind_steps, parse_steps and the fallback in plan_utterance all propagate this throw.
  if (!turn || !turn->snapshot) throw std::logic_error("The turn has no snapshot.");
  return *turn->snapshot;
}

bool in_combat(const nlohmann::ordered_json* world) {
  if (world == nullptr || !world->is_object()) return false;
  // Combat counts if either the player or the companion record is flagged.
  for (const char* who : {"player", "companion"}) {
    const nlohmann::ordered_json* record = game::field_object(world, who);
    if (record != nullptr && game::field_flag(*record, "isInCombat")) return true;
  }
  return false;
}

}  // namespace

std::vector<game::Step> steps_from_plan(const nlohmann::json& plan) {
  std::vector<game::Step> steps;
  if (!plan.is_object()) return steps;
  const auto list = plan.find("steps");
  if (list == plan.end() || !list->is_array()) return steps;
  // Non-object entries are skipped. A missing name becomes empty, a missing target becomes "-",
  // and args are kept only when they form an object.
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) continue;
    game::Step step;
    step.name = js_text::utf8_to_utf16(game::field_text(entry, "name", ""));
    step.target = js_text::utf8_to_utf16(game::field_text(entry, "target", "-"));
    const auto args = entry.find("args");
    if (args != entry.end() && args->is_object()) step.args = nlohmann::ordered_json(*args);
    steps.push_back(std::move(step));
  }
  return steps;
}

bool same_action(const nlohmann::json& a, const nlohmann::json& b) {
  // Missing id or targetId read as empty, so two actions lacking both, with equal arguments,
  // match.
  return game::field_text(a, "id", "") == game::field_text(b, "id", "") &&
         game::field_text(a, "targetId", "") == game::field_text(b, "targetId", "") &&
         arguments_of(a) == arguments_of(b);
}

nlohmann::json CompanionRuntime::plan_utterance(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) {
  if (runtime_game_id == game::kWebGameId) {
    const std::optional<ReplyAction> answer =
        answer_play_dead(utterance, level_of(emotions, u"trust"), level_of(emotions, u"fear"),
                         level_of(emotions, u"irritation"));
    if (answer) {
      const nlohmann::ordered_json* world = turn && turn->snapshot ? turn->snapshot->world.get() : nullptr;
      const bool combat = in_combat(world);
      // The companion complies only with answer code "Y" outside combat. A compliance is a "lie"
      // emote with an empty reply; a refusal is a "none" step with a line that depends on combat.
      const bool comply = answer->code == u"Y" && !combat;
      nlohmann::ordered_json step = {{"name", comply ? "emote" : "none"}, {"target", "-"}};
      if (comply) step["args"] = {{"emote", "lie"}};
      nlohmann::ordered_json plan;
      plan["steps"] = nlohmann::ordered_json::array({std::move(step)});
      plan["reply"] = comply ? "" : combat ? "Not while we're fighting." : "Not in the mood.";
      plan["reason"] = "play dead mood check";
      return nlohmann::json(plan);
    }
  }
  // Without a plan callback, the result is JSON null.
  if (!actions.plan) return nullptr;
  return nlohmann::json(actions.plan(utterance, snapshot_of(turn), last_action_of(turn)));
}

std::optional<std::vector<game::Step>> CompanionRuntime::parse_steps(const std::u16string& utterance,
                                                                     const std::shared_ptr<Turn>& turn) {
  if (!actions.parse_steps) return std::nullopt;
  return actions.parse_steps(utterance, snapshot_of(turn), last_action_of(turn));
}

nlohmann::json CompanionRuntime::bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                                            const std::u16string& utterance) {
  // Throws when the game has no action layer; finish and auto_fetch catch this.
  if (!actions.bind) throw std::runtime_error("No action layer for this game.");
  nlohmann::json bound = nlohmann::json::array();
  for (nlohmann::json& action : actions.bind(steps, snapshot_of(turn), world, utterance)) {
    bound.push_back(std::move(action));
  }
  return bound;
}

std::string CompanionRuntime::action_continuity(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                                std::u16string_view utterance) const {
  // Only a single bound action in the web game is judged; anything else gets an empty result.
  if (runtime_game_id != game::kWebGameId || !bound.is_array() || bound.size() != 1) return {};
  const nlohmann::json& action = bound[0];
  if (!action.is_object()) return {};
  const std::u16string scene = turn && turn->snapshot ? turn->snapshot->area : std::u16string();

  // A fetch-like action identical to the sole step of the current batch in the same area continues
  // that batch. It counts as a restart when the utterance says "again", "retry" or "restart".
  if (action_batch && action_batch->turn && action_batch->turn->snapshot &&
      action_batch->turn->snapshot->area == scene && action_batch->steps.size() == 1 &&
      fetch_type(game::field_text(action, "id", "")) && action_batch->steps[0].is_object() &&
      same_action(action_batch->steps[0], action)) {
    return game::rule_test(R"(\b(?:again|retry|restart)\b)", utterance) ? "restarting" : "continuing";
  }

  if (last_action && last_action->is_object() &&
      game::field_text(*last_action, "scene", "") == js_text::to_utf8(scene)) {
    const auto at_member = last_action->find("at");
    const double at = at_member != last_action->end() && at_member->is_number() ? at_member->get<double>() : 0;
    // A missing "at" reads as 0. With "at" = 10000, a clock of 35000 (25000 ms later) is inside
    // the window, but 45000 is not.
    if (clock >= at && clock - at <= kRepeatWindowMs) {
      nlohmann::json previous = *last_action;
      // The last action keeps its id under "name", so it is copied to "id" before same_action
      // compares the two.
      previous["id"] = last_action->value("name", nlohmann::json(""));
      if (same_action(previous, action) && flag_member(previous, "terminal")) {
        return flag_member(previous, "succeeded") ? "previously_succeeded" : "retry_after_failure";
      }
    }
  }
  return {};
}

std::u16string CompanionRuntime::follow_status_reply(const nlohmann::ordered_json* world) {
  const nlohmann::ordered_json* companion =
      world != nullptr && world->is_object() ? game::field_object(world, "companion") : nullptr;
  std::string current;
  if (companion != nullptr) {
    const auto alive = companion->find("isAlive");
    const bool not_alive = alive != companion->end() && alive->is_boolean() && !alive->get<bool>();
    // A missing health defaults to 1. Downed, explicitly not alive, or health exactly 0 wins over
    // every later answer.
    if (game::field_flag(*companion, "isDowned") || not_alive || game::field_number(*companion, "health", 1) == 0) {
      return u"I can't follow on my feet right now.";
    }
    if (game::field_flag(*companion, "isInCombat")) return u"I'm dealing with this fight first.";
    current = game::field_text(*companion, "currentAction", "");
  }
  // Any current action other than following or coming here means an earlier order is still
  // running.
  if (!current.empty() && current != "dog_follow" && current != "dog_come_here") {
    return u"I'm still carrying out your last order.";
  }
  bool holding = false;
  bool following = false;
  if (companion != nullptr) {
    const auto member = companion->find("isFollowing");
    const bool is_bool = member != companion->end() && member->is_boolean();
    // An explicit isFollowing of false means holding. Otherwise holding comes from a bodyMode that
    // starts with staying, sitting or guard phrasing.
    if (is_bool && !member->get<bool>()) {
      holding = true;
    } else {
      holding = game::rule_test("^(?:staying|sitting where|standing guard)",
                                js_text::utf8_to_utf16(game::field_text(*companion, "bodyMode", "")));
    }
    // Following needs isFollowing to be exactly true; with no companion record, the answer is the
    // unsure line.
    following = is_bool && member->get<bool>();
  }
  if (holding) return u"I'm holding my place at the moment.";
  if (following) return u"Yes, you lead and I'll keep up.";
  return u"I'm not sure I'm keeping up. Where do you need me?";
}

}  // namespace pimlet
