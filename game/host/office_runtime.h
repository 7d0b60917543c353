#pragma once

// The runtime of one session of the office escape game: the web game's runtime, taking part only while
// the office phone call is on, planning through the office's own rules and keeping the companion's belief
// in the human's danger warnings. Transport thread only, like its base.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/companion_runtime.h"
#include "game/scenes/office/danger_belief.h"
#include "game/scenes/office/office_plan.h"

namespace pimlet {

inline constexpr std::string_view kOfficeGameId = "tallyhall";

// The plan record of the office planner's answer; null without a plan.
nlohmann::json office_plan_json(const std::optional<game::OfficePlan>& plan);

class OfficeRuntime : public CompanionRuntime {
 public:
  // The belief and the hack as they stood when a turn's context was built.
  struct TurnBelief {
    game::DangerBelief belief;
    bool hack_active = false;
  };

  OfficeRuntime(Deps deps, Options options, double now);
  ~OfficeRuntime() override;

  bool ready() const override;
  bool is_calm() const override;
  std::unique_ptr<game::GameReply> make_reply() override;

  // The page's reports: world states, events, action results; and the time-driven work.
  bool world_state(const nlohmann::ordered_json& snapshot, double now) override;
  void game_event(const nlohmann::ordered_json& event, double now) override;
  void action_result(const nlohmann::ordered_json& result, double now) override;
  void ambient(double now) override;
  void tick(double now) override;
  void stop(double now) override;

  // The human's words and speech, let through only while the call is on.
  void human_utterance(const std::string& text, const Utterance& utterance, double now) override;
  void partial_speech(const std::string& partial, const std::string& turn_id, double now) override;
  void speech_started(const std::string& turn_id, double now, bool confirmed) override;

  // The office planner in place of the web game's.
  nlohmann::json fast_command_steps(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) override;
  nlohmann::json plan_utterance(const std::u16string& utterance, const std::shared_ptr<Turn>& turn) override;
  std::optional<std::vector<game::Step>> parse_steps(const std::u16string& utterance,
                                                     const std::shared_ptr<Turn>& turn) override;
  nlohmann::json bind_steps(const std::vector<game::Step>& steps, const std::shared_ptr<Turn>& turn,
                            const std::u16string& utterance) override;

  // The prompt pieces: the office state in the turn's world text, what changed since, the cubicles the
  // words name, and the record and speech task of a turn whose actions already went out.
  std::shared_ptr<Turn> turn_context(const std::optional<std::string>& turn_id, const std::u16string& utterance,
                                     double now) override;
  std::u16string world_update_text(const std::shared_ptr<Turn>& turn) override;
  std::u16string referent_context(const std::shared_ptr<Turn>& turn, const std::u16string& utterance,
                                  bool pointing_follow_up) override;
  std::u16string command_context(const nlohmann::json& bound, const std::shared_ptr<Turn>& turn,
                                 const nlohmann::json& plan) override;

  // {"state": the turn's world, "entities": its entries by short id, "sensorOffice": the office now}.
  nlohmann::ordered_json office_view(const Turn& turn) const;
  // Ends the call once: the reply pipeline is reset and playback stopped with the reason.
  void end_call(const std::string& reason, double now);

 protected:
  // The latest world's "office" object; null when there is none.
  const nlohmann::ordered_json* latest_office() const;
  // A scripted line spoken at once as a reaction reply.
  void office_line(const std::string& reason, const std::string& style, std::u16string_view line, double now);
  // The latest office's hack has time left: the robots are frozen.
  bool hack_active() const;

  game::DangerBelief belief;
  std::int32_t typed_warning_count = 0;
  std::int32_t speech_task_count = 0;
  bool phone_answered = false;
  bool call_ended = false;
  std::string warned_inspection;
  double scanner_line_due = -1;
  std::string pending_inspection;
  std::map<std::string, TurnBelief> turn_beliefs;
  std::deque<std::string> turn_belief_order;  // at most 8
};

// The runtime of the game id the page announced: the office game's or the web game's; none for any other.
std::unique_ptr<GameRuntime> make_runtime(GameRuntime::Deps deps, GameRuntime::Options options, double now);

}  // namespace pimlet
