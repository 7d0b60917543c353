#include "game/host/companion_runtime.h"

#include <algorithm>

#include "conversation/conversation.h"
#include "game/host/runtime_support.h"
#include "game/scenes/visits/game_visit.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// How long the companion's open question stays the frame of the human's next words.
constexpr double kQuestionCarryMs = 300000;
constexpr std::size_t kPreparedTurns = 8;

// Catalogue entries of the prompt blocks.
constexpr std::size_t kQuestionAnswerEntry = 20;
constexpr std::size_t kDispatchedEntry = 21;
constexpr std::size_t kSoundMeansEntry = 22;
constexpr std::size_t kSoundUnderWayEntry = 23;
constexpr std::size_t kBetrayalEntry = 43;
constexpr std::size_t kPleadingEntry = 44;

// What the model is told a dispatched action is aimed at: the entity's name from the turn's frozen
// world, else the raw target id, else nothing.
nlohmann::ordered_json dispatched_target(const nlohmann::json& action, const game::Snapshot* snapshot) {
  const std::string* target = game::text_member(action, "targetId");
  if (target == nullptr) return nullptr;
  if (snapshot != nullptr) {
    for (const game::Snapshot::Entry& entry : snapshot->entries) {
      const game::Json* id = js_text::member(&entry.entity, "id");
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != *target) continue;
      const game::Json* name = js_text::member(&entry.entity, "name");
      return name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
    }
  }
  if (target->empty()) return nullptr;
  return *target;
}

}  // namespace

std::shared_ptr<GameRuntime::Turn> CompanionRuntime::turn_context(const std::optional<std::string>& turn_id,
                                                                  const std::u16string& utterance, double now) {
  raise_clock(now);
  auto made = std::make_shared<Turn>();
  made->turn_id = turn_id.value_or(std::string());
  made->created_at = now;
  made->snapshot = world.scene_prompt(conversation().memory_store(), utterance);
  made->context = made->snapshot->scene_text;
  if (last_action) made->last_action = *last_action;

  if (social && social->asked_question() && now - social->asked_question()->asked_at < kQuestionCarryMs) {
    made->question = *social->asked_question();
    const std::string question = nlohmann::json(js_text::utf16_to_utf8(made->question->text)).dump();
    made->context += u"\nPIMLET ASKED THE HUMAN\n" + js_text::utf8_to_utf16(question) + catalog_wtext(kQuestionAnswerEntry);
  }
  // The lease's system text carries the handoff once it is granted, and the lease clears the visit's
  // copy; until then each turn carries it.
  if (visit) made->context += js_text::utf8_to_utf16(visit->handoff_block);
  if (betrayed) {
    made->context += u"\nPLAYER BETRAYAL\n";
    made->context += catalog_wtext(kBetrayalEntry);
    if (pleading) made->context += u"\n" + std::u16string(catalog_wtext(kPleadingEntry));
    made->context += u"\nTrust in the human has fallen.\n";
  }

  if (turn_id) {
    // A turn frozen again under the same id replaces the earlier one; its old place in the order must
    // go too, or evicting that place would drop the new turn.
    std::erase(prepared_turn_order, *turn_id);
    prepared_turns[*turn_id] = made;
    prepared_turn_order.push_back(*turn_id);
    while (prepared_turn_order.size() > kPreparedTurns) {
      prepared_turns.erase(prepared_turn_order.front());
      prepared_turn_order.pop_front();
    }
  }
  return made;
}

void CompanionRuntime::forget_turn(const std::string& turn_id) {
  prepared_turns.erase(turn_id);
  std::erase(prepared_turn_order, turn_id);
}

std::u16string CompanionRuntime::command_context(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                                 const nlohmann::json& plan) {
  if (runtime_game_id != game::kWebGameId || !bound.is_array() || bound.empty()) return {};
  // The plan's own reply is spoken instead, and in quiet mode nothing is said about the actions.
  if (const std::string* reply = game::text_member(plan, "reply"); reply != nullptr && !reply->empty()) return {};
  if (reactions.quiet) return {};

  const game::Snapshot* snapshot = turn ? turn->snapshot.get() : nullptr;
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const nlohmann::json& action : bound) {
    const std::string* id = game::text_member(action, "id");
    listed.push_back({{"action", id != nullptr ? *id : std::string()}, {"target", dispatched_target(action, snapshot)}});
  }
  std::string block = "\nCURRENT COMMAND ALREADY DISPATCHED: " + listed.dump();
  if (active && !active->dispatch_mode.empty()) block += "\nCOMMAND REPEAT: " + active->dispatch_mode;
  block += catalog_text(kDispatchedEntry) + emotions_text() + ".\n";
  return js_text::utf8_to_utf16(block);
}

std::u16string CompanionRuntime::heard_sound_context(std::string_view kind, bool dispatched) const {
  if (!dispatched) return {};
  const bool snap = kind == "snap";
  const std::string block = std::string("\nHEARD, NOT SAID: the human just ") +
                            (snap ? "snapped their fingers" : "whistled") + catalog_text(kSoundMeansEntry) +
                            (snap ? "come to them" : "follow them") + catalog_text(kSoundUnderWayEntry) +
                            emotions_text() + ".\n";
  return js_text::utf8_to_utf16(block);
}

std::u16string CompanionRuntime::referent_context(const std::shared_ptr<Turn>& turn, const std::u16string& utterance,
                                                  bool pointing_follow_up) {
  if (!turn || !turn->snapshot) return {};
  return game::GameWorld::pointing_prompt(*turn->snapshot, utterance, pointing_follow_up);
}

}  // namespace pimlet
