#pragma once

// The jar companion as a game session borrows it: every call goes to the conversation that owns the
// brain, the voice and the memory store. Transport thread only, as the game host and the conversation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "game/host/game_companion.h"

namespace pimlet::win {

class JarGameCompanion : public GameCompanion {
 public:
  // The conversation must outlive the companion and the game host that holds it.
  explicit JarGameCompanion(Conversation& conversation) : conversation_(conversation) {}

  Conversation* conversation() override { return &conversation_; }
  bool model_loaded() const override;
  void install_game_brain_hooks(GameBrainHooks&& hooks) override;
  nlohmann::json suspend_for_game(double now) override;
  std::string personality_text() override;
  std::u16string render_persona(std::optional<std::u16string_view> personality) override;
  bool restoring_jar() const override;
  std::uint64_t acquire_game(std::string session_id, std::string system_text, std::string game_id) override;
  std::uint64_t submit_heartbeat(const std::string& session_id) override;
  nlohmann::json emotions_json() override;
  void raise_clock(double now) override;
  void set_emotions(const EmotionState& state) override;
  std::u16string prompt_state_text() override;
  void set_prompt_state_text(std::u16string text) override;
  void stop_game_speech() override;
  std::uint64_t submit_release(const std::string& session_id) override;
  nlohmann::json finish_visit(game::GameVisit& visit, bool carried) override;
  void save_memories() override;
  void return_from_game(const nlohmann::json& visit_result, double now) override;
  void restore_after_game(double now) override;
  JarRestore jar_restore() const override;
  bool return_greeting_waiting() const override;
  std::uint64_t reset_game_context() override;
  GameVisitStart start_visit(const std::string& game_id, std::function<double()> now, std::function<double()> random,
                             const nlohmann::json& recent_dialogue) override;
  void mark_handoff_sent(game::GameVisit& visit) override;

 private:
  Conversation& conversation_;
};

}  // namespace pimlet::win
