#pragma once

// A recording game link and a scripted companion for driving GameHost without a server or a brain, and
// a companion whose answers come on a fake conversation's tick, for the host in a running server.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/game_companion.h"
#include "transport/game_link.h"

namespace pimlet::test {

class FakeConversationHost;

class RecordingGameLink : public GameLink {
 public:
  void send_text(std::uint64_t peer, std::string_view text) override;
  void close(std::uint64_t peer) override { closed.insert(peer); }
  void ping(std::uint64_t peer) override { pings.push_back(peer); }
  void send_voice_text(std::string_view text) override { jar.push_back(nlohmann::json::parse(text)); }
  bool voice_connected() const override { return jar_connected; }
  void to_voice_endpoint(std::string_view text) override { endpoint.emplace_back(text); }

  // Every message sent to that socket, parsed.
  std::vector<nlohmann::json> to(std::uint64_t peer) const;
  // The last one's "message", or empty.
  std::string last_error(std::uint64_t peer) const;

  std::vector<std::pair<std::uint64_t, nlohmann::json>> sent;
  std::vector<nlohmann::json> jar;
  std::vector<std::string> endpoint;
  std::vector<std::uint64_t> pings;
  std::set<std::uint64_t> closed;
  bool jar_connected = true;
};

class ScriptedGameCompanion : public GameCompanion {
 public:
  Conversation* conversation() override { return nullptr; }
  bool model_loaded() const override { return loaded; }
  void install_game_brain_hooks(GameBrainHooks&& installed) override;
  nlohmann::json suspend_for_game(double now) override;
  std::string personality_text() override { return personality; }
  std::u16string render_persona(std::optional<std::u16string_view> block) override;
  bool restoring_jar() const override { return false; }
  std::uint64_t acquire_game(std::string session_id, std::string system_text, std::string game_id) override;
  std::uint64_t submit_heartbeat(const std::string& session_id) override;
  nlohmann::json emotions_json() override { return nlohmann::json{{"joy", 0.5}}; }
  void raise_clock(double now) override { clock = now; }
  void set_emotions(const EmotionState& state) override { emotions = state; }
  std::u16string prompt_state_text() override { return prompt_state; }
  void set_prompt_state_text(std::u16string text) override { prompt_state = std::move(text); }
  GameVisitStart start_visit(const std::string& game_id, std::function<double()> now, std::function<double()> random,
                             const nlohmann::json& recent_dialogue) override;
  void mark_handoff_sent(game::GameVisit&) override { ++handoffs_marked; }
  void stop_game_speech() override {
    ++speech_stops;
    if (speech_stop_throws) throw std::runtime_error("speech engine gone");
  }
  std::uint64_t reset_game_context() override {
    ++resets;
    if (reset_throws) throw std::runtime_error("brain queue closed");
    return reset_ticket;
  }
  std::uint64_t submit_release(const std::string& session_id) override;
  nlohmann::json finish_visit(game::GameVisit&, bool carried) override;
  void save_memories() override {
    ++memory_saves;
    if (memory_save_throws) throw std::runtime_error("disk full");
  }
  void return_from_game(const nlohmann::json& visit_result, double) override { returned.push_back(visit_result); }
  void restore_after_game(double) override { ++restores; }
  JarRestore jar_restore() const override { return restore; }
  bool return_greeting_waiting() const override { return greeting_waiting; }

  // The acquire answer for the lease in flight.
  brain::TaskResult lease_answer(std::int32_t status, std::string error = {}, std::string detail = {}) const;

  bool loaded = true;
  std::uint64_t next_ticket = 7;  // 0 refuses
  std::string personality = "brave";
  std::u16string persona = u"PERSONA";
  std::u16string prompt_state = u"name=Pim\nmood=calm\nplace=jar";
  std::optional<EmotionState> emotions;
  double clock = 0;
  GameBrainHooks hooks;
  int suspends = 0;
  int handoffs_marked = 0;
  std::vector<std::string> visits;
  struct Lease {
    std::string session_id, system_text, game_id;
    std::uint64_t ticket = 0;
  };
  std::vector<Lease> leases;
  std::vector<std::string> heartbeats;  // session ids, in order
  std::vector<std::string> releases;
  std::uint64_t release_ticket = 0;  // 0 refuses: the session closes at once
  nlohmann::json visit_summary;       // what a finished visit gives
  std::vector<bool> finished_carried;
  std::vector<nlohmann::json> returned;
  std::uint64_t reset_ticket = 70;  // 0 refuses
  int resets = 0;
  bool reset_throws = false;
  int speech_stops = 0;
  int memory_saves = 0;
  bool speech_stop_throws = false;
  bool memory_save_throws = false;
  int restores = 0;
  JarRestore restore = JarRestore::done;
  bool greeting_waiting = false;
};

// Grants every lease, heartbeat and release, and finishes the jar restore, but only at the
// conversation's next tick with a jar page attached, as the brain's answers reach a game through
// the jar conversation. Transport thread only.
class TickedGameCompanion : public ScriptedGameCompanion {
 public:
  explicit TickedGameCompanion(FakeConversationHost& conversation) : conversation_(conversation) {}

  std::uint64_t acquire_game(std::string session_id, std::string system_text, std::string game_id) override;
  std::uint64_t submit_heartbeat(const std::string& session_id) override;
  std::uint64_t submit_release(const std::string& session_id) override;
  void restore_after_game(double now) override;

 private:
  void grant_at_tick(std::uint64_t ticket);

  FakeConversationHost& conversation_;
};

}  // namespace pimlet::test
