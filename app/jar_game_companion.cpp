#include "app/jar_game_companion.h"

#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "game/scenes/visits/escape_visit.h"
#include "game/scenes/visits/game_visit.h"

namespace pimlet::win {
namespace {

constexpr const char* kOfficeGame = "tallyhall";

// The brain's ticket, or 0 when it refuses. A submission that throws (a full or closed task queue)
// is a refusal too: the host is then half-way through ending or restarting a session, and only a 0
// lets it finish that step.
template <class Submit>
std::uint64_t ticket_or_refused(Submit&& submit) noexcept {
  try {
    return submit();
  } catch (const std::exception&) {
    return 0;
  }
}

// A hook that keeps the set it belongs to alive while it runs. The release answer reaches the host
// through the task hook, and the host's return to the jar makes the conversation drop the whole set,
// this running hook with it.
template <class Function>
Function shared_call(const std::shared_ptr<GameBrainHooks>& owner, Function GameBrainHooks::*member) {
  // An empty member stays empty: the conversation reads a set chat hook as the game holding the brain.
  if (!((*owner).*member)) return nullptr;
  return [owner, member](auto&&... arguments) {
    const std::shared_ptr<GameBrainHooks> keep = owner;
    ((*keep).*member)(std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace

bool JarGameCompanion::model_loaded() const { return conversation_.brain().loaded(); }

void JarGameCompanion::install_game_brain_hooks(GameBrainHooks&& hooks) {
  const auto shared = std::make_shared<GameBrainHooks>(std::move(hooks));
  hooks = GameBrainHooks{};
  Conversation::GameBrainHooks installed;
  installed.typing = shared_call(shared, &GameBrainHooks::typing);
  installed.task = shared_call(shared, &GameBrainHooks::task_result);
  installed.chat = shared_call(shared, &GameBrainHooks::chat_result);
  installed.speech_ended = shared_call(shared, &GameBrainHooks::speech_report);
  installed.speech_started = shared_call(shared, &GameBrainHooks::first_audio);
  conversation_.install_game_hooks(std::move(installed));
}

nlohmann::json JarGameCompanion::suspend_for_game(double now) { return conversation_.suspend_for_game(now); }

std::string JarGameCompanion::personality_text() { return conversation_.personality_text(); }

std::u16string JarGameCompanion::render_persona(std::optional<std::u16string_view> personality) {
  return conversation_.memory_store().persona.render(personality);
}

bool JarGameCompanion::restoring_jar() const { return conversation_.restore_in_progress(); }

std::uint64_t JarGameCompanion::acquire_game(std::string session_id, std::string system_text, std::string game_id) {
  return ticket_or_refused([&] {
    return conversation_.brain().acquire_game(std::move(session_id), std::move(system_text), std::move(game_id));
  });
}

std::uint64_t JarGameCompanion::submit_heartbeat(const std::string& session_id) {
  return ticket_or_refused([&] { return conversation_.brain().control("heartbeat", session_id); });
}

nlohmann::json JarGameCompanion::emotions_json() { return conversation_.emotions_json(); }

void JarGameCompanion::raise_clock(double now) { conversation_.raise_clock(now); }

void JarGameCompanion::set_emotions(const EmotionState& state) { conversation_.set_emotions(state); }

std::u16string JarGameCompanion::prompt_state_text() { return conversation_.prompt_state_text(); }

void JarGameCompanion::set_prompt_state_text(std::u16string text) {
  conversation_.set_prompt_state_text(std::move(text));
}

void JarGameCompanion::stop_game_speech() { conversation_.stop_game_speech(); }

std::uint64_t JarGameCompanion::submit_release(const std::string& session_id) {
  return ticket_or_refused([&] { return conversation_.brain().control("release", session_id); });
}

nlohmann::json JarGameCompanion::finish_visit(game::GameVisit& visit, bool carried) {
  std::optional<nlohmann::ordered_json> summary = visit.finish(carried);
  return summary ? nlohmann::json(*summary) : nlohmann::json();
}

void JarGameCompanion::save_memories() { conversation_.save_memories(); }

void JarGameCompanion::return_from_game(const nlohmann::json& visit_result, double now) {
  conversation_.return_from_game(visit_result, now);
}

void JarGameCompanion::restore_after_game(double now) { conversation_.restore_after_game(now); }

GameCompanion::JarRestore JarGameCompanion::jar_restore() const {
  if (conversation_.restore_in_progress()) return JarRestore::running;
  return conversation_.restore_failed() ? JarRestore::failed : JarRestore::done;
}

bool JarGameCompanion::return_greeting_waiting() const { return conversation_.return_greeting_waiting(); }

std::uint64_t JarGameCompanion::reset_game_context() {
  return ticket_or_refused([&] { return conversation_.brain().reset(std::nullopt); });
}

GameVisitStart JarGameCompanion::start_visit(const std::string& game_id, std::function<double()> now,
                                             std::function<double()> random, const nlohmann::json& recent_dialogue) {
  game::VisitHooks hooks{std::move(now), std::move(random), nlohmann::ordered_json(recent_dialogue)};
  GameVisitStart start;
  if (game_id == kOfficeGame) {
    start.visit = std::make_shared<game::EscapeVisit>(conversation_.memory_store(), std::move(hooks));
  } else {
    start.visit = std::make_shared<game::GameVisit>(conversation_.memory_store(), std::move(hooks));
  }
  start.handoff_block = start.visit->handoff_block;
  return start;
}

void JarGameCompanion::mark_handoff_sent(game::GameVisit& visit) {
  // The leased system text carries the block; the visit's own copy would repeat it in the game's
  // turns. Its started flag stays with its first look at the world, which it gates.
  visit.handoff_block.clear();
}

}  // namespace pimlet::win
