/*
 * Builds the office game's prompt text on top of the companion runtime's. turn_context swaps the
 * generic landmark list for the office state prompt and remembers, per turn id, the danger belief
 * and hack state it was built with; world_update_text later compares those against the present and
 * emits superseding update headers only for what changed. referent_context maps cubicle codes
 * named in the words to entity keys of the turn's snapshot. command_context describes actions
 * already dispatched this turn and, when the first one moves, sneaks or stops the dog, adds a
 * speech task whose theme rotates through kThemes.
 */
#include "game/host/office_runtime.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "game/host/runtime_support.h"
#include "game/scenes/office/floor_map.h"
#include "game/scenes/office/office_prompts.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// Cap on remembered turn beliefs; when a ninth turn id is recorded, the oldest by first recording
// is evicted from both turn_beliefs and turn_belief_order.
constexpr std::size_t kTurnBeliefs = 8;
// Entry indexes handed to catalog_text, whose text is appended after the dispatched-action record,
// after a stop record, and before the theme.
constexpr std::size_t kRecordEntry = 38;
constexpr std::size_t kStopRecordEntry = 39;
constexpr std::size_t kThemeEntry = 40;

// Picked by speech_task_count modulo 8, so the ninth task (count 8) wraps back to the first theme.
constexpr std::array<std::string_view, 8> kThemes = {
    "a dog accepting an absurd office assignment", "indignity of office furniture", "corporate hierarchy",
    "quiet concentration; no joke this time",      "resentment about overtime",     "being unqualified for office work",
    "escaping workplace responsibilities",         "relief at a clear instruction",
};

// Null when the turn, its snapshot or the snapshot's world is missing, and otherwise whatever
// field_object finds under "office".
const nlohmann::ordered_json* snapshot_office(const std::shared_ptr<GameRuntime::Turn>& turn) {
  if (!turn || !turn->snapshot || !turn->snapshot->world) return nullptr;
  return game::field_object(turn->snapshot->world.get(), "office");
}

// One line with no indentation; invalid UTF-8 is replaced rather than thrown on.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// A missing hack object or "remaining" field counts as inactive, since the default is 0.
bool OfficeRuntime::hack_active() const {
  const nlohmann::ordered_json* hack = game::field_object(latest_office(), "hack");
  return hack != nullptr && game::field_number(*hack, "remaining", 0) > 0;
}

std::shared_ptr<GameRuntime::Turn> OfficeRuntime::turn_context(const std::optional<std::string>& turn_id,
                                                               const std::u16string& utterance, double now) {
  std::shared_ptr<Turn> built = CompanionRuntime::turn_context(turn_id, utterance, now);
  // The office state block names the cubicles itself; the plain landmark list would repeat them.
  const std::u16string landmarks = js_text::utf8_to_utf16(game::office::landmark_block());
  // Only the first occurrence is removed; an empty block is skipped rather than searched for.
  if (!landmarks.empty()) {
    if (const std::size_t at = built->context.find(landmarks); at != std::u16string::npos) {
      built->context.erase(at, landmarks.size());
    }
  }
  built->context += js_text::utf8_to_utf16(game::office::state_prompt(office_view(*built), belief));
  // Turns without an id are not recorded, so world_update_text compares them against the current
  // belief.
  if (turn_id) {
    // The order deque gets an id only the first time, so re-recording the same turn refreshes its
    // entry without shifting its eviction position.
    if (!turn_beliefs.contains(*turn_id)) turn_belief_order.push_back(*turn_id);
    turn_beliefs[*turn_id] = {belief, hack_active()};
    if (turn_beliefs.size() > kTurnBeliefs) {
      turn_beliefs.erase(turn_belief_order.front());
      turn_belief_order.pop_front();
    }
  }
  return built;
}

std::u16string OfficeRuntime::world_update_text(const std::shared_ptr<Turn>& turn) {
  // Falls back to the current belief with hack false, so an unrecorded turn never gets a danger
  // update but does get a hack update while a hack is running.
  const game::DangerBelief* then_belief = &belief;
  bool then_hack = false;
  if (turn) {
    if (auto found = turn_beliefs.find(turn->turn_id); found != turn_beliefs.end()) {
      then_belief = &found->second.belief;
      then_hack = found->second.hack_active;
    }
  }
  std::string text;
  const std::string now_text = game::office::opening_prompt(belief);
  // Beliefs are compared through their rendered opening prompts, so only changes that alter the
  // prompt text produce an update.
  if (game::office::opening_prompt(*then_belief) != now_text) {
    text = "CURRENT DANGER UPDATE (supersedes earlier danger understanding)\n" + now_text;
  }
  const bool hack = hack_active();
  // Reported in both directions: frozen when a hack started since the turn, moving again when it
  // ended.
  if (hack != then_hack) {
    text += "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): ";
    text += hack ? "Robots are frozen; no moving footsteps or servos."
                 : "Hack is inactive; robots can move and scan again.";
    text += "\n";
  }
  return js_text::utf8_to_utf16(text);
}

std::u16string OfficeRuntime::referent_context(const std::shared_ptr<Turn>& turn, const std::u16string& utterance,
                                               bool pointing_follow_up) {
  std::u16string out = CompanionRuntime::referent_context(turn, utterance, pointing_follow_up);
  if (!turn) return out;
  const std::vector<std::string> codes = game::office::cubicle_references(utterance);
  std::string aliases;
  const nlohmann::ordered_json view = office_view(*turn);
  // Entities come from the turn's own snapshot, so aliases refer to what existed at speech onset;
  // the result reads like "code=key; code=key" for each named cubicle found.
  for (const auto& [key, entity] : view["entities"].items()) {
    if (!entity.is_object()) continue;
    auto label = entity.find("label");
    if (label == entity.end() || !label->is_string()) continue;
    const std::string& code = label->get_ref<const std::string&>();
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) continue;
    if (!aliases.empty()) aliases += "; ";
    aliases += code + "=" + key;
  }
  if (!aliases.empty()) {
    out +=
        js_text::utf8_to_utf16("EXPLICIT CUBICLE REFERENCES (same speech-onset snapshot)\n" + aliases +
                               "\nUse these exact aliases for requested cells; never substitute a different cell.\n");
  }
  return out;
}

std::u16string OfficeRuntime::command_context(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                              const nlohmann::json& plan) {
  // Nothing to describe without dispatched actions.
  if (!bound.is_array() || bound.empty()) return {};
  // A plan that carries its own reply suppresses the record unless its reason is "conditional
  // guidance".
  if (plan.is_object() && !game::field_text(plan, "reply", "").empty() &&
      game::field_text(plan, "reason", "") != "conditional guidance") {
    return {};
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  bool sneaks = false;
  for (const nlohmann::json& action : bound) {
    const std::string id = game::field_text(action, "id", "");
    const std::string target_id = game::field_text(action, "targetId", "");
    if (id == "dog_sneak") sneaks = true;
    // The target starts as the raw targetId (or null) and is replaced by the label of the snapshot
    // entry with that id, when one exists.
    nlohmann::ordered_json target =
        target_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(target_id);
    if (turn && turn->snapshot) {
      for (const game::Snapshot::Entry& entry : turn->snapshot->entries) {
        if (entry.entity.is_object() && game::field_text(entry.entity, "id", "") == target_id) {
          target = game::field_text(entry.entity, "label", "");
          break;
        }
      }
    }
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    if (action.is_object() && action.contains("arguments")) arguments = nlohmann::ordered_json(action["arguments"]);
    entries.push_back(
        {{"action", action.is_object() && action.contains("id") ? nlohmann::ordered_json(action["id"]) : nullptr},
         {"target", std::move(target)},
         {"arguments", std::move(arguments)}});
  }
  const nlohmann::ordered_json* office = snapshot_office(turn);
  // The cell comes from the turn's snapshot, not the latest world, and is null when that snapshot
  // has no office.
  nlohmann::ordered_json record = {
      {"cellAtInstruction",
       office != nullptr ? nlohmann::ordered_json(game::field_text(*office, "cell", "")) : nullptr},
      {"plan", entries}};
  // Only the first bound action chooses the task; a sneak anywhere in the list still adds "then
  // hide there" to a go-to task.
  const std::string first = game::field_text(bound.front(), "id", "");
  std::string out = "\nCURRENT TURN \u2014 ACTION ALREADY DISPATCHED: " + compact(record) + catalog_text(kRecordEntry);
  if (first == "dog_stop") out += catalog_text(kStopRecordEntry);
  // Any other first action gets the record alone and does not advance the theme counter.
  if (first != "dog_go_to" && first != "dog_sneak" && first != "dog_stop") return js_text::utf8_to_utf16(out);

  std::string task;
  if (first == "dog_sneak") {
    task = "Hide here at " + (office != nullptr ? game::field_text(*office, "cell", "") : std::string()) +
           " now; already at this cubicle. No travel is requested.";
  } else if (first == "dog_stop") {
    task = "Stop moving now. No travel is requested.";
  } else {
    // The target is compact JSON, so a label appears quoted, for example "Move to \"X\" now".
    task = "Move to " + compact(entries.front()["target"]) + " now" + (sneaks ? ", then hide there" : "") +
           ". Not arrived yet.";
  }
  const std::string_view theme = kThemes[static_cast<std::size_t>(speech_task_count) % kThemes.size()];
  ++speech_task_count;
  out += "\nSPEECH TASK: " + task + catalog_text(kThemeEntry) + std::string(theme) +
         ". Invent the wording; 8\u201320 words total. ACT:N:- then SAY:.\n";
  return js_text::utf8_to_utf16(out);
}

}  // namespace pimlet
