/*
 * Specializes the companion runtime for the office escape game and picks between runtimes by game
 * id. Readiness depends on the world, both characters being alive, the phone call being answered
 * and not ended, and the latest office phase being "live". end_call tears down pending turns,
 * prefill and the reply once, then tells the page to reset its pipeline and stop playback.
 * office_line starts a reaction reply and speaks a fixed line on it.
 */
#include "game/host/office_runtime.h"

#include <utility>

#include "game/host/office_reply.h"
#include "game/host/runtime_support.h"
#include "game/scenes/visits/game_visit.h"
#include "game/scenes/world/game_world.h"

namespace pimlet {

OfficeRuntime::OfficeRuntime(Deps deps, Options options, double now)
    : CompanionRuntime(std::move(deps), std::move(options), now) {
  // The danger belief's attempt follows the session's restart generation.
  belief.attempt = restart_generation;
  // Office replies say their plan before their speech; nothing is spoken until the "SAY:" line has come.
  office_mode = true;
}

OfficeRuntime::~OfficeRuntime() = default;

bool OfficeRuntime::ready() const {
  if (!world_loaded || stopped || companion_dead || player_dead) return false;
  if (!phone_answered || call_ended) return false;
  const nlohmann::ordered_json* office = latest_office();
  return office != nullptr && game::field_text(*office, "phase", "") == "live";
}

// Calm also requires readiness, so the office is never calm outside a live, answered call.
bool OfficeRuntime::is_calm() const { return ready() && CompanionRuntime::is_calm(); }

std::unique_ptr<game::GameReply> OfficeRuntime::make_reply() { return std::make_unique<game::OfficeReply>(); }

const nlohmann::ordered_json* OfficeRuntime::latest_office() const {
  return game::field_object(world.snapshot().get(), "office");
}

nlohmann::ordered_json OfficeRuntime::office_view(const Turn& turn) const {
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  const game::Snapshot* snapshot = turn.snapshot.get();
  view["state"] = snapshot != nullptr && snapshot->world ? *snapshot->world : nlohmann::ordered_json::object();
  nlohmann::ordered_json entities = nlohmann::ordered_json::object();
  if (snapshot != nullptr) {
    // Entities are keyed by entry id; a repeated id keeps the later entry.
    for (const game::Snapshot::Entry& entry : snapshot->entries) entities[entry.id] = entry.entity;
  }
  view["entities"] = std::move(entities);
  // Unlike "state", this is the latest world's office, so the view mixes the turn's snapshot with
  // the present.
  if (const nlohmann::ordered_json* office = latest_office()) view["sensorOffice"] = *office;
  return view;
}

void OfficeRuntime::end_call(const std::string& reason, double now) {
  // call_ended is set first, so repeated calls do nothing.
  if (call_ended) return;
  call_ended = true;
  scanner_line_due = -1;
  belief.pending_order.reset();
  // The visit is updated with the last world snapshot before anything is cancelled.
  if (visit && world.snapshot()) visit->update(*world.snapshot());
  context_until = -1;
  cancel_action_batch(reason);
  cancel_text(std::nullopt, now);
  prepared_turns.clear();
  prepared_turn_order.clear();
  // The prefill's turn is marked as no longer prefilling before the prefill is dropped.
  if (prefill) {
    if (prefill->turn) prefill->turn->prefilling = false;
    prefill.reset();
  }
  // The reply is cancelled only after prepared turns and prefill are gone, then the page is told
  // to reset and stop playback with the same reason.
  cancel_reply(reason, now);
  send({{"type", "pipeline_reset"}, {"reason", reason}});
  send({{"type", "playback_stop"}, {"reason", reason}});
}

void OfficeRuntime::office_line(const std::string& reason, const std::string& style, std::u16string_view line,
                                double now) {
  Active reply;
  // Request ids share serial_counter, e.g. "game:5" for the fifth.
  reply.request_id = "game:" + std::to_string(++serial_counter);
  reply.started_at = now;
  reply.source = "reaction";
  reply.reason = reason;
  begin_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}}, now);
  // begin_reply may leave no active reply, in which case nothing is spoken.
  if (active) speak_fast(*active, line, reason, style, now);
}

std::unique_ptr<GameRuntime> make_runtime(GameRuntime::Deps deps, GameRuntime::Options options, double now) {
  if (options.game_id == kOfficeGameId) {
    return std::make_unique<OfficeRuntime>(std::move(deps), std::move(options), now);
  }
  if (options.game_id == game::kWebGameId) {
    return std::make_unique<CompanionRuntime>(std::move(deps), std::move(options), now);
  }
  // Any other game id gets no runtime.
  return nullptr;
}

}  // namespace pimlet
