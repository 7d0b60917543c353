#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/actions/step.h"

namespace pimlet {

class Conversation;

namespace brain {
struct Typing;
struct Result;
}  // namespace brain

namespace game {
class GameVisit;
class GameReply;
}  // namespace game

// What the game host drives a session's runtime through. Slot order is part of the contract between
// the host and the runtimes; every call comes on the transport thread, times in ms.
class GameRuntime {
 public:
  // One turn of the companion as the runtimes share it; defined with the runtime.
  struct Turn;

  // The host's services, moved into the runtime.
  struct Deps {
    Conversation* conversation = nullptr;
    std::function<void(nlohmann::json)> send;  // relayed and tagged by the host; may be empty
    std::function<double()> random;            // [0, 1); may be empty
    std::function<void(const nlohmann::json&)> apply_emotions;
    std::function<bool()> throttle;
    std::function<void(std::string, double)> capture_focus;
  };

  struct Options {
    std::string game_id;
    std::int32_t restart_generation = 1;
    bool world_lifecycle = false;
    nlohmann::json jar_emotions = nlohmann::json::object();
    bool carried = false;
    bool app_voice = false;
    // Shared so the record can stay declared only; the runtime is its one owner once built.
    std::shared_ptr<game::GameVisit> visit;
    std::uint64_t serial = 0;
  };

  struct Utterance {
    std::string source = "text";  // "text", "voice", "voice_revision", "sound" or "event"
    std::optional<std::string> turn_id;
    std::optional<std::string> closed_turn_id;
    bool protect = false;
    std::optional<std::string> reason;
    std::optional<double> temperature;
  };

  virtual ~GameRuntime() = default;

  virtual bool ready() const = 0;
  virtual bool is_playing() const = 0;
  virtual bool playback_state(bool playing, const std::string& request_id, double now) = 0;
  virtual bool has_active_reply() const = 0;
  virtual std::string turn_id() const = 0;
  virtual std::uint64_t next_serial() = 0;
  virtual void forget_turn(const std::string& turn_id) = 0;
  virtual bool emotions_changed() const = 0;
  virtual nlohmann::json emotions_json() const = 0;
  virtual bool carried_flag() const = 0;
  virtual void set_carried_flag(bool carried) = 0;
  virtual void clear_reaction_json() = 0;
  virtual void set_app_audio(bool connected) = 0;
  virtual std::optional<std::string> sound_event(const nlohmann::json& scores, double now) = 0;
  virtual void voice_turn(const nlohmann::json& event, double now) = 0;
  virtual bool world_state(const nlohmann::ordered_json& snapshot, double now) = 0;
  virtual void prepare_arrival(const nlohmann::ordered_json& preview, double now) = 0;
  virtual void game_event(const nlohmann::ordered_json& event, double now) = 0;
  virtual void action_result(const nlohmann::ordered_json& result, double now) = 0;
  virtual void human_utterance(const std::string& text, const Utterance& utterance, double now) = 0;
  virtual void partial_speech(const std::string& partial, const std::string& turn_id, double now) = 0;
  virtual void speech_started(const std::string& turn_id, double now, bool confirmed) = 0;
  virtual void cancel_text(const std::optional<std::string>& turn_id, double now) = 0;
  virtual void cancel_reply(const std::string& reason, double now) = 0;
  virtual void presence(bool visible, double now) = 0;
  virtual void playback_finished(const std::string& request_id, double now) = 0;
  virtual void tick(double now) = 0;
  virtual void stop(double now) = 0;
  virtual nlohmann::json visit_summary(bool carried, double now) = 0;
  virtual std::uint64_t serial() const = 0;
  virtual std::shared_ptr<game::GameVisit> take_visit() = 0;
  virtual void prefill_done(const brain::Typing& typing, double now) = 0;
  virtual void chat_result(const brain::Result& result, double now) = 0;
  virtual void reply_failed(std::uint64_t serial, std::uint64_t segment, const std::string& message, double now) = 0;
  virtual void turn_timing(std::uint64_t serial, double now) = 0;
  virtual bool enabled() const = 0;
  virtual std::unique_ptr<game::GameReply> make_reply() = 0;
  virtual bool brain_busy() const = 0;
  virtual std::shared_ptr<Turn> turn_context(const std::optional<std::string>& turn_id, const std::u16string& utterance,
                                             double now) = 0;
  virtual std::u16string command_context(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                         const nlohmann::json& plan) = 0;
  virtual nlohmann::json fast_command_steps(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) = 0;
  virtual void ambient(double now) = 0;
  virtual bool is_calm() const = 0;
  virtual nlohmann::json bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                                    const std::u16string& utterance) = 0;
  virtual nlohmann::json plan_utterance(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) = 0;
  virtual std::optional<std::vector<game::Step>> parse_steps(const std::u16string& utterance,
                                                             const std::shared_ptr<Turn>& turn) = 0;
  virtual std::u16string world_update_text(const std::shared_ptr<Turn>& turn) = 0;
  virtual std::u16string referent_context(const std::shared_ptr<Turn>& turn, const std::u16string& utterance,
                                          bool pointing_follow_up) = 0;
};

// Builds the runtime of a game id; none for an id it does not know.
using GameRuntimeFactory =
    std::function<std::unique_ptr<GameRuntime>(GameRuntime::Deps, GameRuntime::Options, double now)>;

}  // namespace pimlet
