/*
 * Handles the game's report on one dispatched action step. action_result accepts only a terminal
 * report that matches the batch's current step by dispatch, action and target id. It marks
 * last_action and builds a short details text from an inspection, search or inventory, then notes
 * the event in the world. A failure drops the whole batch, may cut off the reply answering that
 * action turn, and raises an action_failed event. A success records a fact and a memory, moves to
 * the next step through dispatch_actions, and for sniff, investigate and observe steps turns what
 * was found into speech or a prompt. reading_note words the note for a readable item.
 */
#include "game/host/companion_runtime.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "text/code_units.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// Caps passed to utf8_head: details, the raw result text, and a reading note's name and summary.
constexpr std::size_t kDetailsLimit = 320;
constexpr std::size_t kResultTextLimit = 220;
constexpr std::size_t kNoteNameLimit = 40;
constexpr std::size_t kNoteSummaryLimit = 150;

// Null for a non-object or a missing key, so callers can probe results of any shape without
// throwing.
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() ? &*found : nullptr;
}

// One-line dump; the replace handler swaps bad UTF-8 for a replacement character instead of
// throwing.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The entity of the turn's frozen world with that id.
const game::Json* turn_entity(const std::shared_ptr<GameRuntime::Turn>& turn, const std::string& id) {
  // Looks in the snapshot frozen with the turn, not the live world, so a target that has since
  // left is still found.
  if (!turn || !turn->snapshot) return nullptr;
  for (const game::Snapshot::Entry& entry : turn->snapshot->entries) {
    const auto found = entry.entity.find("id");
    if (found != entry.entity.end() && found->is_string() && found->get_ref<const std::string&>() == id) {
      return &entry.entity;
    }
  }
  return nullptr;
}

// Empty for a null or non-object entity and for a missing or non-string member.
std::string entity_text(const game::Json* entity, const char* key) {
  if (entity == nullptr || !entity->is_object()) return {};
  const auto found = entity->find(key);
  return found != entity->end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string first_non_empty(std::string a, std::string b) { return a.empty() ? b : a; }

}  // namespace

std::string CompanionRuntime::reading_note(std::string_view name, std::string_view summary, bool has_text) {
  // Example: no name and no text gives "Could not read the writing."; with name "Old sign" and no
  // summary, the note is "Read Old sign. Inspect again for full wording; summary only."
  const std::string label = name.empty() ? std::string("the writing") : std::string(utf8_head(name, kNoteNameLimit));
  if (!has_text) return "Could not read " + label + ".";
  std::string note = "Read " + label + ". ";
  if (!summary.empty()) note += "Summary: " + std::string(utf8_head(summary, kNoteSummaryLimit)) + ". ";
  return note + "Inspect again for full wording; summary only.";
}

void CompanionRuntime::action_result(const nlohmann::ordered_json& result, double now) {
  raise_clock(now);
  // Reports that arrive with no batch, or after its last step, are dropped.
  if (!action_batch || action_batch->next_index >= action_batch->steps.size()) return;
  // A copy: moving the batch on may end it.
  const nlohmann::json step = action_batch->steps[action_batch->next_index];
  const std::string step_id = step.value("id", std::string());
  const std::string target_id = step.value("targetId", std::string());
  // Any mismatch marks a stale or foreign report, which is ignored without touching any state.
  if (game::field_text(result, "dispatchId", "") != action_batch->dispatch_id || game::field_text(result, "actionId", "") != step_id ||
      game::field_text(result, "targetId", "") != target_id) {
    return;
  }
  // Progress reports are ignored; only the terminal one advances or ends the batch.
  if (!game::field_flag(result, "terminal")) return;

  const bool succeeded = game::field_flag(result, "succeeded");
  // last_action is changed only when it still describes this dispatch.
  if (last_action && last_action->value("dispatchId", std::string()) == action_batch->dispatch_id) {
    (*last_action)["succeeded"] = succeeded;
    (*last_action)["terminal"] = true;
    (*last_action)["at"] = now;
  }

  const nlohmann::ordered_json* inspection = member_of(result, "inspection");
  // A non-object inspection counts as absent; found then points at an empty object, so the lookups
  // below read defaults.
  if (inspection != nullptr && !inspection->is_object()) inspection = nullptr;
  const nlohmann::ordered_json no_inspection = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& found = inspection != nullptr ? *inspection : no_inspection;
  std::string summary;
  if (inspection != nullptr) {
    // Order of preference: contentsSummary, then description, then the raw text.
    summary = first_non_empty(game::field_text(found, "contentsSummary", ""), game::field_text(found, "description", ""));
    if (summary.empty()) summary = game::field_text(found, "text", "");
  }

  const bool web = runtime_game_id == game::kWebGameId;
  std::string note;
  // A reading note is made only in the web game, for a successful inspection of a readable item.
  if (web && succeeded && inspection != nullptr && game::field_text(found, "kind", "") == "readable") {
    const bool has_text = !game::field_flag(found, "unreadableContents") && !game::field_text(found, "text", "").empty();
    note = reading_note(game::field_text(found, "name", ""), game::field_text(found, "summary", ""), has_text);
  }

  std::string details = !note.empty() ? note : summary;
  // Fallback order is search, then inventory, then the two-character text of an empty JSON string.
  if (details.empty()) {
    if (const nlohmann::ordered_json* search = member_of(result, "search")) {
      details = compact(*search);
    } else if (const nlohmann::ordered_json* inventory = member_of(result, "inventory")) {
      details = compact(*inventory);
    } else {
      details = "\"\"";
    }
  }
  // The pieces are joined as UTF-8 and converted once: a cut inside a character would become a wrong
  // character swallowing what follows, in the world notes and the saved memories alike.
  details.resize(utf8_head(details, kDetailsLimit).size());
  // When a reading note exists, the raw result text is left out, since the note already carries
  // the reading.
  const std::string result_text = note.empty() ? std::string(utf8_head(game::field_text(result, "text", ""), kResultTextLimit)) : std::string();
  world.note_event(
      js_text::utf8_to_utf16(step_id + " " + game::field_text(result, "status", "") + ": " + result_text + " " + details));

  // The batch is dropped before any event is raised, so its remaining steps are never sent.
  if (!succeeded) {
    const std::string action_turn_id = action_batch->action_turn_id;
    action_batch.reset();
    // The reply counts as answering when the active reply, or the one playing and speaking,
    // belongs to this batch's action turn.
    const bool answering = (active && active->action_turn_id == action_turn_id) ||
                           (playing && speaking && speaking->action_turn_id == action_turn_id);
    if (web && answering) cancel_reply("action failed", now);
    const std::string text = game::field_text(result, "text", "");
    game_event({{"type", "action_failed"}, {"text", text.empty() ? std::string("The action failed.") : text}}, now);
    return;
  }

  // The acted fact holds the target id as a JSON string, empty when the step had no target.
  const game::Json acted = target_id;
  world.note_fact("acted", &acted);
  conversation().memory_store().remember_observation(js_text::utf8_to_utf16(step_id + ": " + result_text + " " + details),
                                                     js_text::utf8_to_utf16(action_batch->dispatch_id));
  conversation().save_memories();

  // The turn is kept first because dispatch_actions resets the batch after the last step or on a
  // vanished target.
  const std::shared_ptr<Turn> kept_turn = action_batch->turn;
  ++action_batch->next_index;
  dispatch_actions(now);

  // Sniffs and investigations in the web game speak what was found, even when more steps follow.
  if ((step_id == "dog_sniff" || step_id == "dog_investigate") && web) {
    const game::Json* entity = turn_entity(kept_turn, target_id);
    const std::string kind = first_non_empty(game::field_text(found, "kind", ""), entity_text(entity, "kind"));
    const double r = random();
    const bool unreadable = game::field_flag(found, "unreadableContents");
    const bool empty = game::field_flag(found, "empty");
    const std::string content = kind == "readable" ? game::field_text(found, "text", "") : game::field_text(found, "contentsSummary", "");
    std::string speech = game::field_text(found, "sniff", "");
    const auto append = [&speech](const std::string& part) {
      if (!speech.empty()) speech += " ";
      speech += part;
    };
    if (kind == "readable") {
      append(unreadable || content.empty() ? "I cannot make out the writing." : "The writing says: " + content);
    } else if (kind == "container" || kind == "corpse") {
      if (unreadable) {
        append("I cannot make out the contents.");
      } else if (empty) {
        append("There is nothing inside.");
      } else if (!content.empty()) {
        // Example: "Inside: a key" becomes "Inside, a key."; substr(8) removes the eight-character
        // prefix.
        append((content.starts_with("Inside: ") ? "Inside, " + content.substr(8) : content) + ".");
      } else {
        append("I cannot make out the contents.");
      }
    }
    if (!speech.empty()) {
      static constexpr const char* kPrefixes[] = {"All right. ", "Here is what I found. ", "My nose has an answer. "};
      const double pick = std::floor(3 * r);
      const int index = std::isfinite(pick) ? static_cast<int>(std::fmod(pick, 3.0) + 3) % 3 : 0;
      speech = kPrefixes[index] + speech;
      // The world-facing text prefers the reading note; the speech field always carries the
      // prefixed line.
      game_event({{"type", "action_observation"}, {"text", note.empty() ? speech : note}, {"speech", speech}}, now);
    } else {
      // Nothing was found to say, so the event instead asks for a brief impression and forbids
      // invented discoveries.
      const std::string name =
          first_non_empty(first_non_empty(game::field_text(found, "name", ""), entity_text(entity, "name")), "the target");
      game_event({{"type", "action_observation"},
                  {"text", "Sniff completed: " + name +
                               ". No authored scent or hidden contents were discovered. Give a brief impression in "
                               "your own voice using only known object details; do not invent discoveries. " +
                               summary}},
                 now);
    }
  } else if (!action_batch && !summary.empty() &&
             (step_id == "dog_investigate" || step_id == "dog_observe" || step_id == "dog_sniff")) {
    // Other inspections report their summary only once the batch has ended, that is after its last
    // step or when it was cancelled.
    game_event({{"type", "action_observation"},
                {"text", "Inspection of " + first_non_empty(game::field_text(found, "name", ""), target_id) + ": " + summary}},
               now);
  }
}

}  // namespace pimlet
