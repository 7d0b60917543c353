/*
 * A GameRuntime double whose public fields let a test choose its answers and then read back what
 * the host asked of it. Most calls go through hit, which appends one text line to calls and then
 * throws when throws is set or the line begins with throw_on. tick and stop skip hit: they only
 * count into ticks and stops, and throw on their own flags. Queries answer from plain fields, and
 * the brain-facing methods near the end return fixed empty values.
 */
#pragma once

// A game runtime that records what the host asks of it and throws where told.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/host/game_runtime.h"

namespace pimlet::test {

class FakeGameRuntime : public GameRuntime {
 public:
  FakeGameRuntime(Deps deps, Options options) : deps(std::move(deps)), options(std::move(options)) {}

  bool ready() const override { return is_ready; }
  bool is_playing() const override { return playing; }
  // Records the call and stores the new state in playing, so is_playing reports it afterwards; the
  // answer is always false.
  bool playback_state(bool now_playing, const std::string& request_id, double) override {
    hit("playback_state " + std::string(now_playing ? "true " : "false ") + request_id);
    playing = now_playing;
    return false;
  }
  bool has_active_reply() const override { return active_reply; }
  std::string turn_id() const override { return current_turn; }
  // Pre-increment, so the first serial handed out is 1, then 2, and so on; serial() stays 0
  // whatever this returns.
  std::uint64_t next_serial() override { return ++serial_counter; }
  void forget_turn(const std::string& turn) override { hit("forget_turn " + turn); }
  // Changed means non-empty, so the default empty object reports false until a test puts a member
  // into emotions.
  bool emotions_changed() const override { return !emotions.empty(); }
  nlohmann::json emotions_json() const override { return emotions; }
  bool carried_flag() const override { return carried; }
  void set_carried_flag(bool value) override { carried = value; }
  void clear_reaction_json() override { hit("clear reactions"); }
  void set_app_audio(bool connected) override { hit(connected ? "app audio on" : "app audio off"); }
  // The scores are recorded as their compact JSON dump; the answer is heard_sound, which is
  // nullopt unless a test sets it.
  std::optional<std::string> sound_event(const nlohmann::json& scores, double) override {
    hit("sound_event " + scores.dump());
    return heard_sound;
  }
  // Only the event's "turnId" is recorded, and nothing follows the space when that member is
  // absent.
  void voice_turn(const nlohmann::json& event, double) override { hit("voice_turn " + event.value("turnId", "")); }
  bool world_state(const nlohmann::ordered_json& snapshot, double) override {
    hit("world_state " + snapshot.dump());
    return takes_world;
  }
  void prepare_arrival(const nlohmann::ordered_json& preview, double) override {
    hit("prepare_arrival " + preview.dump());
  }
  void game_event(const nlohmann::ordered_json& event, double) override { hit("game_event " + event.dump()); }
  void action_result(const nlohmann::ordered_json& result, double) override { hit("action_result " + result.dump()); }
  // "human_utterance <text> source=<s> turn=<t> closed=<c>" with "-" for an absent member.
  void human_utterance(const std::string& text, const Utterance& utterance, double) override {
    // Example: text "hi" from source "mic" with turn "t1" and no closed turn records
    // "human_utterance hi source=mic turn=t1 closed=-".
    hit("human_utterance " + text + " source=" + utterance.source + " turn=" + utterance.turn_id.value_or("-") +
        " closed=" + utterance.closed_turn_id.value_or("-"));
  }
  void partial_speech(const std::string& partial, const std::string& turn, double) override {
    hit("partial_speech " + partial + " " + turn);
  }
  void speech_started(const std::string& turn, double, bool confirmed) override {
    hit("speech_started " + turn + (confirmed ? " confirmed" : " unconfirmed"));
  }
  void cancel_text(const std::optional<std::string>& turn, double) override {
    hit(turn ? "cancel text " + *turn : "cancel text");
  }
  void cancel_reply(const std::string& reason, double) override { hit("cancel reply " + reason); }
  void presence(bool visible, double) override { hit(visible ? "presence visible" : "presence hidden"); }
  void playback_finished(const std::string& request_id, double) override { hit("playback_finished " + request_id); }
  void tick(double) override {
    // Counted before the throw, so a tick that throws still shows in ticks; throws and throw_on
    // have no effect here because hit is not called.
    ++ticks;
    if (tick_throws) throw std::runtime_error("tick broke");
  }
  void stop(double) override {
    // Same as tick: the count rises even when stop_throws makes the call fail.
    ++stops;
    if (stop_throws) throw std::runtime_error("runtime would not stop");
  }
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
  std::string throw_on;  // throw from the calls that start with this, when set
  bool playing = false;
  bool active_reply = false;
  bool takes_world = true;
  std::string current_turn;
  std::uint64_t serial_counter = 0;
  std::optional<std::string> heard_sound;
  bool tick_throws = false;
  int ticks = 0;
  bool stop_throws = false;
  int stops = 0;
  nlohmann::json summary;
  nlohmann::json emotions = nlohmann::json::object();
  std::vector<std::string> calls;

 private:
  void hit(std::string call) {
    // Matching is by prefix: a throw_on of "cancel" fails both "cancel text t1" and "cancel reply
    // user", and an empty throw_on matches nothing.
    const bool fail = throws || (!throw_on.empty() && call.starts_with(throw_on));
    // The line is stored before the throw, so the call that failed is still in calls.
    calls.push_back(std::move(call));
    if (fail) throw std::runtime_error("runtime broke");
  }
};

}  // namespace pimlet::test
