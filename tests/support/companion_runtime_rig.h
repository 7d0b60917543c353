#pragma once

// The web-game runtime over a jar conversation with a scripted brain and fake speech, its messages
// recorded, and its state open to the tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/companion_runtime.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet::test {

// CompanionRuntime with its members reachable. The operations the runtime does not have yet do
// nothing here; each must leave this list once the runtime has its own, or its body stays hidden.
class CompanionRuntimeProbe : public CompanionRuntime {
 public:
  using CompanionRuntime::CompanionRuntime;

  bool playback_state(bool, const std::string&, double) override { return false; }
  std::optional<std::string> sound_event(const nlohmann::json&, double) override { return std::nullopt; }
  void voice_turn(const nlohmann::json&, double) override {}
  bool world_state(const nlohmann::json&, double) override { return false; }
  void prepare_arrival(const nlohmann::json&, double) override {}
  void game_event(const nlohmann::json&, double) override {}
  void action_result(const nlohmann::json&, double) override {}
  void human_utterance(const std::string&, const Utterance&, double) override {}
  void partial_speech(const std::string&, const std::string&, double) override {}
  void speech_started(const std::string&, double, bool) override {}
  void presence(bool, double) override {}
  void playback_finished(const std::string&, double) override {}
  void tick(double) override {}
  void stop(double) override {}
  nlohmann::json visit_summary(bool, double) override { return nullptr; }
  void prefill_done(const brain::Typing&, double) override {}
  void chat_result(const brain::Result&, double) override {}
  void reply_failed(std::uint64_t, std::uint64_t, const std::string&, double) override {}
  void turn_timing(std::uint64_t, double) override {}
  void ambient(double) override {}
  bool is_calm() const override { return false; }
  nlohmann::json bind_steps(const std::vector<game::Step>&, const std::shared_ptr<Turn>&,
                            const std::u16string&) override {
    return nlohmann::json::array();
  }
  nlohmann::json plan_utterance(const std::u16string&, const std::shared_ptr<Turn>&) override { return nullptr; }
  std::optional<std::vector<game::Step>> parse_steps(const std::u16string&, const std::shared_ptr<Turn>&) override {
    return std::nullopt;
  }

  using CompanionRuntime::action_batch;
  using CompanionRuntime::actions;
  using CompanionRuntime::active;
  using CompanionRuntime::arrival;
  using CompanionRuntime::begin_reply;
  using CompanionRuntime::betrayed;
  using CompanionRuntime::cancel_action_batch;
  using CompanionRuntime::clock;
  using CompanionRuntime::companion_dead;
  using CompanionRuntime::emotions_text;
  using CompanionRuntime::generation;
  using CompanionRuntime::last_action;
  using CompanionRuntime::player_dead;
  using CompanionRuntime::playing;
  using CompanionRuntime::pleading;
  using CompanionRuntime::prefill;
  using CompanionRuntime::prepared_turn_order;
  using CompanionRuntime::prepared_turns;
  using CompanionRuntime::random;
  using CompanionRuntime::reactions;
  using CompanionRuntime::retry_request_id;
  using CompanionRuntime::send;
  using CompanionRuntime::social;
  using CompanionRuntime::speaking;
  using CompanionRuntime::stopped;
  using CompanionRuntime::turn;
  using CompanionRuntime::victory_owed;
  using CompanionRuntime::visit;
  using CompanionRuntime::world_loaded;
};

struct CompanionRuntimeRig {
  CompanionRuntimeRig();
  ~CompanionRuntimeRig();

  // Options of a fresh session of that game.
  static GameRuntime::Options options(std::string game_id = "pimlet_web");
  // A runtime whose send function records into `sent` (none with record false), with draw as its random.
  std::unique_ptr<CompanionRuntimeProbe> build(GameRuntime::Options options, double now = 1000, bool record = true);
  std::vector<std::string> types() const;

  ConversationRig conversation_rig;
  std::unique_ptr<Conversation> conversation;
  std::vector<nlohmann::json> sent;
  double draw = 0.25;
};

}  // namespace pimlet::test
