#pragma once

// A game runtime that records what the host asks of it and throws where told.

#include <stdexcept>
#include <string>
#include <vector>

#include "game/host/game_runtime.h"

namespace pimlet::test {

class FakeGameRuntime : public GameRuntime {
 public:
  FakeGameRuntime(Deps deps, Options options) : deps(std::move(deps)), options(std::move(options)) {}

  bool ready() const override { return is_ready; }
  bool is_playing() const override { return false; }
  bool playback_state(bool, const std::string&, double) override { return false; }
  bool has_active_reply() const override { return false; }
  std::string turn_id() const override { return {}; }
  std::uint64_t next_serial() override { return 0; }
  void forget_turn(const std::string&) override {}
  bool emotions_changed() const override { return !emotions.empty(); }
  nlohmann::json emotions_json() const override { return emotions; }
  bool carried_flag() const override { return carried; }
  void set_carried_flag(bool value) override { carried = value; }
  void clear_reaction_json() override { hit("clear reactions"); }
  void set_app_audio(bool connected) override { hit(connected ? "app audio on" : "app audio off"); }
  std::optional<std::string> sound_event(const nlohmann::json&, double) override { return std::nullopt; }
  void voice_turn(const nlohmann::json&, double) override {}
  bool world_state(const nlohmann::json&, double) override { return false; }
  void prepare_arrival(const nlohmann::json&, double) override {}
  void game_event(const nlohmann::json&, double) override {}
  void action_result(const nlohmann::json&, double) override {}
  void human_utterance(const std::string&, const Utterance&, double) override {}
  void partial_speech(const std::string&, const std::string&, double) override {}
  void speech_started(const std::string&, double, bool) override {}
  void cancel_text(const std::optional<std::string>&, double) override { hit("cancel text"); }
  void cancel_reply(const std::string& reason, double) override { hit("cancel reply " + reason); }
  void presence(bool, double) override {}
  void playback_finished(const std::string&, double) override {}
  void tick(double) override {
    ++ticks;
    if (tick_throws) throw std::runtime_error("tick broke");
  }
  void stop(double) override {}
  nlohmann::json visit_summary(bool, double) override { return summary; }
  std::uint64_t serial() const override { return 0; }
  std::shared_ptr<game::GameVisit> take_visit() override { return std::move(options.visit); }
  void prefill_done(const brain::Typing&, double) override { hit("prefill_done"); }
  void chat_result(const brain::Result&, double) override { hit("chat_result"); }
  void reply_failed(std::uint64_t, std::uint64_t, const std::string& message, double) override {
    hit("reply_failed " + message);
  }
  void turn_timing(std::uint64_t serial, double) override { hit("turn_timing " + std::to_string(serial)); }
  bool enabled() const override { return true; }
  // The reply parser is the runtime's; the host never asks for one.
  std::unique_ptr<game::GameReply> make_reply() override { throw std::logic_error("no reply parser"); }
  bool brain_busy() const override { return false; }
  std::shared_ptr<Turn> turn_context(const std::optional<std::string>&, const std::u16string&, double) override {
    return nullptr;
  }
  std::u16string command_context(const nlohmann::json&, const std::shared_ptr<Turn>&, const nlohmann::json&) override {
    return {};
  }
  nlohmann::json fast_command_steps(const std::u16string&, const std::shared_ptr<Turn>&) override { return nullptr; }
  void ambient(double) override {}
  bool is_calm() const override { return true; }
  nlohmann::json bind_steps(const std::vector<game::Step>&, const std::shared_ptr<Turn>&,
                            const std::u16string&) override {
    return nlohmann::json::array();
  }
  nlohmann::json plan_utterance(const std::u16string&, const std::shared_ptr<Turn>&) override { return nullptr; }
  std::optional<std::vector<game::Step>> parse_steps(const std::u16string&, const std::shared_ptr<Turn>&) override {
    return std::nullopt;
  }
  std::u16string world_update_text(const std::shared_ptr<Turn>&) override { return {}; }
  std::u16string referent_context(const std::shared_ptr<Turn>&, const std::u16string&, bool) override { return {}; }

  Deps deps;
  Options options;
  bool is_ready = true;
  bool carried = false;
  bool throws = false;
  bool tick_throws = false;
  int ticks = 0;
  nlohmann::json summary;
  nlohmann::json emotions = nlohmann::json::object();
  std::vector<std::string> calls;

 private:
  void hit(std::string call) {
    calls.push_back(std::move(call));
    if (throws) throw std::runtime_error("runtime broke");
  }
};

}  // namespace pimlet::test
