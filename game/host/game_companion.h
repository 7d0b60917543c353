#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brain/facade/brain_response.h"
#include "memory/emotions/emotion_levels.h"

namespace pimlet {

class Conversation;

namespace game {
class GameVisit;
}  // namespace game

// The five callbacks through which the brain's answers for a game reach the host.
struct GameBrainHooks {
  std::function<void(const brain::Typing&)> typing;
  std::function<void(const brain::TaskResult&)> task_result;
  std::function<void(const brain::Result&)> chat_result;
  std::function<void(std::uint64_t serial, std::uint64_t segment, std::string message)> speech_report;
  std::function<void(std::uint64_t serial)> first_audio;
};

// The visit record of a trip and the handoff block it writes into the game's system text.
struct GameVisitStart {
  std::shared_ptr<game::GameVisit> visit;
  std::string handoff_block;
};

// What a game session borrows from the jar companion: its brain lease, its state and its visit records.
// The conversation's side of the hand-over stands behind it; every call comes on the transport thread.
class GameCompanion {
 public:
  virtual ~GameCompanion() = default;

  // Handed to the runtimes; may be null where no conversation stands behind this.
  virtual Conversation* conversation() = 0;
  // The brain has a loaded model session.
  virtual bool model_loaded() const = 0;
  // Replaces the installed set; the source is left empty.
  virtual void install_game_brain_hooks(GameBrainHooks&& hooks) = 0;
  // The jar stops what it does and hands over its recent dialogue.
  virtual nlohmann::json suspend_for_game(double now) = 0;
  virtual std::string personality_text() = 0;
  // The persona prompt, with this personality block in place of its stored one when given.
  virtual std::u16string render_persona(std::optional<std::u16string_view> personality) = 0;
  // Still restoring the jar's brain context from an earlier game.
  virtual bool restoring_jar() const = 0;
  // A ticket; 0 when the brain refuses the request.
  virtual std::uint64_t acquire_game(std::string session_id, std::string system_text, std::string game_id) = 0;
  // The brain control task "heartbeat" for the lease of this session: a ticket, 0 when refused.
  virtual std::uint64_t submit_heartbeat(const std::string& session_id) = 0;
  virtual nlohmann::json emotions_json() = 0;
  virtual void raise_clock(double now) = 0;
  // The jar's emotion state, from then on counted as set.
  virtual void set_emotions(const EmotionState& state) = 0;
  virtual std::u16string prompt_state_text() = 0;
  // Replaces the prompt state text and refreshes its UTF-8 copy.
  virtual void set_prompt_state_text(std::u16string text) = 0;
  // The end of a session and the return to the jar.
  enum class JarRestore { running, failed, done };
  virtual void stop_game_speech() = 0;
  // The brain control task "release" for this session's lease: a ticket, 0 when refused.
  virtual std::uint64_t submit_release(const std::string& session_id) = 0;
  // The visit's summary for the jar, null when it has none; memories are saved after.
  virtual nlohmann::json finish_visit(game::GameVisit& visit, bool carried) = 0;
  virtual void save_memories() = 0;
  virtual void return_from_game(const nlohmann::json& visit_result, double now) = 0;
  virtual void restore_after_game(double now) = 0;
  virtual JarRestore jar_restore() const = 0;
  // A game-return greeting is queued, or is the current reply and has not begun to play.
  virtual bool return_greeting_waiting() const = 0;
  // A reset of the game's brain context, without maintenance text: a ticket, 0 when refused.
  virtual std::uint64_t reset_game_context() = 0;
  // The visit record of a trip to this game ("tallyhall" gets the office's).
  virtual GameVisitStart start_visit(const std::string& game_id, std::function<double()> now,
                                     std::function<double()> random, const nlohmann::json& recent_dialogue) = 0;
  // The lease was granted: the visit's handoff counts as sent.
  virtual void mark_handoff_sent(game::GameVisit& visit) = 0;
};

}  // namespace pimlet
