/*
 * Sends a bound plan's steps to the game one at a time. dispatch_bound replaces any running batch
 * with one built from the bound steps. dispatch_actions checks that the current step's target is
 * still in the turn's area, and still alive for combat steps, then stamps a fresh dispatch id,
 * records last_action, sends the step and sets its deadline. action_result advances next_index and
 * calls dispatch_actions again, so the steps run strictly in order. playback_state and
 * playback_finished track audio and file finished lines into world notes, social state and the
 * visit.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <string>
#include <utility>

#include "game/scenes/visits/game_visit.h"
#include "text/js_json.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// A step's deadline in milliseconds after it is sent.
constexpr double kStepTimeoutMs = 60000;
// Waiting for a fight to clear may rightly take minutes.
constexpr double kWaitForClearTimeoutMs = 210000;

bool combat_action(std::string_view id) {
  return id == "dog_attack" || id == "dog_chase" || id == "dog_warn_enemy" || id == "dog_cover_player";
}

// A combat target counts as gone only when the world says so plainly: a missing or odd health, or a NaN
// one, is no proof that it died.
bool target_alive(const std::vector<game::Json>& targets, const std::string& id) {
  // The first entry with the id decides; an id that is not listed counts as gone.
  for (const game::Json& target : targets) {
    const game::Json* target_id = js_text::member(&target, "id");
    if (target_id == nullptr || !target_id->is_string() || target_id->get_ref<const std::string&>() != id) continue;
    const game::Json* kind = js_text::member(&target, "kind");
    // A listed target that is not an actor counts as gone.
    if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "actor") return false;
    const game::Json* alive = js_text::member(&target, "isAlive");
    if (alive != nullptr && alive->is_boolean() && !alive->get<bool>()) return false;
    const game::Json* health = js_text::member(&target, "health");
    // A missing or non-number health counts as 1, so only an exact zero means dead.
    const double value = health != nullptr && health->is_number() ? health->get<double>() : 1.0;
    return value != 0;
  }
  return false;
}

}  // namespace

void CompanionRuntime::dispatch_bound(Active& reply, nlohmann::json bound, double now) {
  // Non-array or empty input changes nothing and leaves any running batch alone.
  if (!bound.is_array() || bound.empty()) return;
  // The old batch is cancelled before the new one is built, so the page never runs two at once.
  cancel_action_batch("new action");
  ActionBatch batch;
  for (nlohmann::json& step : bound) batch.steps.push_back(std::move(step));
  batch.action_turn_id = reply.turn_id;
  batch.revision_generation = reply.repeat_count;
  batch.turn = reply.turn;
  // The batch is copied to action_batch and moved into the reply's dispatched_plan.
  action_batch = batch;
  reply.dispatched_plan = std::move(batch);
  dispatch_actions(now);
}

void CompanionRuntime::dispatch_actions(double now) {
  if (!ready() || !action_batch || stopped) return;
  // A batch past its last step is cleared here.
  if (action_batch->next_index >= action_batch->steps.size()) {
    action_batch.reset();
    return;
  }
  const nlohmann::json& step = action_batch->steps[action_batch->next_index];
  const std::string action_id = step.value("id", std::string());
  const auto target_member = step.find("targetId");
  const std::string target =
      target_member != step.end() && target_member->is_string() ? target_member->get<std::string>() : std::string();

  if (combat_action(action_id) && !target_alive(world.live_targets(), target)) {
    world.note_event(u"Action failed: the combat target is no longer alive.");
    cancel_action_batch("target gone");
    return;
  }
  if (!target.empty()) {
    const std::shared_ptr<Turn>& bound_turn = action_batch->turn;
    // The target must be in the same area as the turn's snapshot and present there; "player" and
    // "surface:" ids need no presence check.
    const bool same_area = bound_turn && bound_turn->snapshot && world.area() == bound_turn->snapshot->area;
    const bool present = target == "player" || target.starts_with("surface:") || world.present_ids().contains(target);
    if (!same_area || !present) {
      world.note_event(u"Action failed: target left the current world.");
      cancel_action_batch("target gone");
      return;
    }
  }

  // Pre-incremented, so the first dispatch is "game-action:1".
  const std::string dispatch_id = "game-action:" + std::to_string(++serial_counter);
  action_batch->dispatch_id = dispatch_id;
  const auto arguments = step.find("arguments");
  // last_action starts out not terminal and not succeeded; action_result changes it when the
  // matching result arrives.
  last_action = nlohmann::json{{"name", action_id},
                               {"targetId", target},
                               {"scene", js_text::utf16_to_utf8(world.area())},
                               {"at", now},
                               {"dispatchId", dispatch_id},
                               {"arguments", arguments != step.end() ? *arguments : nlohmann::json::object()},
                               {"terminal", false},
                               {"succeeded", false}};

  nlohmann::json action = step;
  action["dispatchId"] = dispatch_id;
  action["intentionId"] = action_batch->action_turn_id;
  // Each step is sent as attempt 1.
  action["attempt"] = 1;
  send({{"type", "companion_actions"},
        {"actionTurnId", action_batch->action_turn_id},
        {"revisionGeneration", action_batch->revision_generation},
        {"actions", nlohmann::json::array({std::move(action)})}});
  send({{"type", "action_dispatch"},
        {"requestId", active ? nlohmann::json(active->request_id) : nlohmann::json()},
        {"dispatchId", dispatch_id},
        {"actionId", action_id},
        {"targetId", target},
        {"requestToDispatchMs", active ? nlohmann::json(now - active->started_at) : nlohmann::json()}});
  action_batch->deadline = now + (action_id == "dog_wait_for_clear" ? kWaitForClearTimeoutMs : kStepTimeoutMs);
}

bool CompanionRuntime::playback_state(bool playing_now, const std::string& request_id, double now) {
  raise_clock(now);
  // Dying words and a line said as the player fell play while the world is not ready.
  const bool protected_speaker =
      (active && (active->fall_reaction || active->dying_words) && active->request_id == request_id) ||
      (speaking && (speaking->fall_reaction || speaking->reason == "dying words") &&
       speaking->request_id == request_id);
  const bool is_ready = ready();
  // Playback counts only when the world is ready, or when it is a protected fall or dying line for
  // this request.
  playing = playing_now && (is_ready || protected_speaker);
  return is_ready;
}

void CompanionRuntime::playback_finished(const std::string& request_id, double now) {
  raise_clock(now);
  // A finish for any request other than the speaking one is ignored.
  if (!speaking || speaking->request_id != request_id) return;
  // Copied because speaking is reset at the end.
  const SpeakingReply done = *speaking;
  if (done.social_moment) {
    if (social) {
      world.note_event(u"Pimlet: " + done.text);
      social->mark_social_opening(*done.social_moment, now);
    }
    if (done.social_moment->kind == "ignored_question" && social) {
      social->clear_started();
      // An ignored question raises irritation and sadness and pushes the new emotions out.
      apply_emotion_steps(emotions, {{u"irritation", 0.06}, {u"sadness", 0.03}});
      if (deps.apply_emotions) deps.apply_emotions(emotions_json());
      send({{"type", "game_emotions"}, {"emotions", emotions_json()}});
    }
  }
  // A fall reaction goes to the world notes only and is not recorded in the visit.
  if (done.fall_reaction) {
    world.note_event(u"Pimlet, as you fell: " + done.text);
  } else if (visit) {
    const std::string text = js_text::utf16_to_utf8(done.text);
    if (done.reason == "jar_departure") visit->departure_line = text;
    visit->record_line("dog", text);
  }
  // departure_heard is set only for lines marked as visit lines.
  if (visit && done.visit_line) visit->departure_heard = true;
  speaking.reset();
}

}  // namespace pimlet
