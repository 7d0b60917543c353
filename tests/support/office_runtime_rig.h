#pragma once

// The office game's runtime over the web-game rig's conversation, with its chats recorded instead of
// run and its state open to the tests.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/office_runtime.h"
#include "game/scenes/office/floor_map.h"
#include "tests/support/companion_runtime_rig.h"

namespace pimlet::test {

class OfficeRuntimeProbe : public OfficeRuntime {
 public:
  using OfficeRuntime::OfficeRuntime;

  // Game chats as submitted; each gets the next ticket.
  std::vector<brain::ChatRequest> chats;
  std::uint64_t next_ticket = 701;
  std::uint64_t submit_chat(brain::ChatRequest request, brain::ChatCallback) override {
    chats.push_back(std::move(request));
    return next_ticket++;
  }
  // Idle steps asked for; the base's own is not run.
  int contexts_prepared = 0;
  void prepare_context(double) override { ++contexts_prepared; }

  using OfficeRuntime::action_batch;
  using OfficeRuntime::actions;
  using OfficeRuntime::active;
  using OfficeRuntime::app_audio;
  using OfficeRuntime::belief;
  using OfficeRuntime::call_ended;
  using OfficeRuntime::last_human_speech_at;
  using OfficeRuntime::mailbox;
  using OfficeRuntime::office_mode;
  using OfficeRuntime::pending_inspection;
  using OfficeRuntime::phone_answered;
  using OfficeRuntime::planner_enabled;
  using OfficeRuntime::player_dead;
  using OfficeRuntime::playing;
  using OfficeRuntime::scanner_line_due;
  using OfficeRuntime::speech_task_count;
  using OfficeRuntime::turn;
  using OfficeRuntime::turn_belief_order;
  using OfficeRuntime::turn_beliefs;
  using OfficeRuntime::typed_warning_count;
  using OfficeRuntime::visible;
  using OfficeRuntime::warned_inspection;
  using OfficeRuntime::world;
  using OfficeRuntime::world_loaded;
};

// An office runtime of that restart generation whose messages go to the rig's `sent`.
inline std::unique_ptr<OfficeRuntimeProbe> build_office(CompanionRuntimeRig& rig, std::int32_t generation = 1,
                                                        double now = 1000) {
  GameRuntime::Deps deps;
  deps.conversation = rig.conversation.get();
  deps.send = [&rig](nlohmann::json message) { rig.sent.push_back(std::move(message)); };
  deps.random = [&rig] { return rig.draw; };
  GameRuntime::Options options = CompanionRuntimeRig::options("tallyhall");
  options.restart_generation = generation;
  return std::make_unique<OfficeRuntimeProbe>(std::move(deps), std::move(options), now);
}

// A speaking turn whose snapshot holds the sixteen cubicles by short id, then the extra entities.
inline std::shared_ptr<GameRuntime::Turn> office_turn(nlohmann::ordered_json office,
                                                      std::vector<nlohmann::ordered_json> extra = {},
                                                      std::string id = "") {
  auto snapshot = std::make_shared<game::Snapshot>();
  snapshot->world =
      std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"office", std::move(office)}});
  const auto& table = game::office::cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    snapshot->entries.push_back({"o" + std::to_string(i), {{"id", table[i].id}, {"label", table[i].code}}});
  }
  for (nlohmann::ordered_json& entity : extra) {
    snapshot->entries.push_back({"o" + std::to_string(snapshot->entries.size()), std::move(entity)});
  }
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->turn_id = std::move(id);
  turn->snapshot = std::move(snapshot);
  return turn;
}

// The short id of the cubicle with that id among office_turn's entries.
inline std::string key_of(const std::string& id) {
  const auto& table = game::office::cubicles();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == id) return "o" + std::to_string(i);
  }
  return "missing";
}

// A full office "world_state" message; a null office leaves the member out.
inline nlohmann::json office_state(std::int64_t seq, nlohmann::json office) {
  nlohmann::json message = {{"type", "world_state"}, {"gameId", "tallyhall"}, {"full", true}, {"seq", seq}};
  if (!office.is_null()) message["office"] = std::move(office);
  return message;
}

}  // namespace pimlet::test
