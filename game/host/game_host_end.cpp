// The end of a game session: its steps, the return to the jar, and restarts.
#include "game/host/game_host.h"
#include "game/host/game_host_support.h"
#include "game/host/office_runtime.h"

#include "game/host/cubicle_names.h"

#include <algorithm>
#include <cmath>

#include "transport/game_link.h"

namespace pimlet {

void GameHost::end_session(std::string_view reason, double now) {
  if (!client_ || client_->ended) return;
  Client& client = *client_;
  client.ended = true;
  // Every step may throw; none may keep the others from running, and above all the brain lease must
  // come back, or the jar stays without its brain until the program restarts.
  step("returning", "playback stop", [&] { send_app({{"type", "playback_stop"}, {"gameSession", client.id}}, now); });
  step("returning", "capture", [&] { submit_player_turn(client, false, now); });
  step("returning", "session", [&] {
    send_app({{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", client.id}}, now);
  });
  step("returning", "socket close", [&] {
    if (link_ != nullptr) link_->close(client.link_id);
  });
  step("returning", "pipeline reset", [&] { reset_pipeline(client, "game closed"); });
  client.end_reason = std::string(reason);
  log("returning: " + client.end_reason);
  kept_visit_result_.reset();
  step("returning", "visit summary", [&] {
    if (auto result = visit_result(client, now); !result.is_null()) kept_visit_result_ = std::move(result);
  });
  step("returning", "memory save", [&] { companion_.save_memories(); });
  step("returning", "speech stop", [&] { companion_.stop_game_speech(); });
  step("returning", "runtime stop", [&] {
    if (client.runtime) client.runtime->stop(now);
  });
  if (client.lease_granted || client.lease_requested) {
    client.lease_granted = client.lease_requested = false;
    client.lease_ticket = 0;
    step("returning", "release", [&] { client.lease_ticket = companion_.submit_release(client.id); });
    if (client.lease_ticket != 0) {
      client.release_pending = true;
      client.release_deadline = now + kReleaseWaitMs;
      return;
    }
  }
  close_session(client, now);
}

void GameHost::close_session(Client& client, double now) {
  client.release_pending = false;
  client.runtime.reset();
  return_to_jar(client, now);
}

void GameHost::return_to_jar(Client& client, double now) {
  if (client.returning) return;
  client.returning = true;
  client.restore_error = false;
  send_app({{"type", "game_session"}, {"active", true}, {"restoring", true}, {"sessionId", client.id}}, now);
  std::optional<nlohmann::json> kept = std::move(kept_visit_result_);
  kept_visit_result_.reset();
  if (kept) {
    const auto at = kept->find("at");
    const double made = at != kept->end() && at->is_number() ? at->get<double>() : now;
    if (now - made < kVisitResultLifeMs) companion_.return_from_game(*kept, now);
  }
  companion_.restore_after_game(now);
}

nlohmann::json GameHost::visit_result(Client& client, double now) {
  nlohmann::json result;
  if (client.runtime) {
    carried_flag_ = client.runtime->carried_flag();
    result = client.runtime->visit_summary(carried_flag_, now);
  } else if (client.visit) {
    result = companion_.finish_visit(*client.visit, carried_flag_);
  }
  if (result.is_null() && client.taken_visit) result = companion_.finish_visit(*client.taken_visit, carried_flag_);
  client.taken_visit.reset();
  // The memories are saved by the caller, so a failed save cannot lose the summary.
  return result;
}

void GameHost::tick_return(Client& client, double now) {
  if (client.release_pending) {
    if (now >= client.release_deadline) {
      log("cleanup: release timed out");
      close_session(client, now);
    }
    return;
  }
  if (!client.returning) return;
  const auto restore = companion_.jar_restore();
  if (restore == GameCompanion::JarRestore::running) return;
  if (restore == GameCompanion::JarRestore::done && companion_.return_greeting_waiting()) {
    if (client.return_deadline < 0) client.return_deadline = now + kReturnGreetingWaitMs;
    if (now < client.return_deadline) return;
  }
  client.returning = false;
  client.return_deadline = -1;
  if (restore == GameCompanion::JarRestore::done) {
    const std::string id = client.id;
    client_.reset();
    send_app({{"type", "game_session"}, {"active", false}, {"cacheReady", true}, {"sessionId", id}}, now);
    log("dormant");
    return;
  }
  client.restore_error = true;
  log("resume: jar restoration failed");
  send_app({{"type", "game_session"},
            {"active", true},
            {"restoring", true},
            {"restoreError", true},
            {"sessionId", client.id}},
           now);
}

void GameHost::restart(double now) {
  raise_clock(now);
  if (!client_) return;
  Client& client = *client_;
  if (client.ended || client.restarting || client.game_id != "tallyhall" || !client.runtime) return;
  client.restarting = true;
  // As at the session's end, every step runs even when one before it threw. An attempt with a failed
  // step is refused at once: waiting on the brain's answer would leave the session deaf to the page
  // if that answer never came, and a reset answered after the refusal must not start the attempt.
  std::string failed;
  const auto run = [&](std::string_view what, auto&& operation) {
    if (step("restart", what, operation) || !failed.empty()) return;
    failed.assign(what);
    failed += " failed";
  };
  run("restarting notice", [&] { relay(client, {{"type", "game_restarting"}}, now); });
  run("playback stop", [&] { relay(client, {{"type", "playback_stop"}, {"reason", "game restart"}}, now); });
  run("pipeline reset", [&] { reset_pipeline(client, "game restart"); });
  client.closed_turn.clear();
  client.phone_request_id.clear();
  client.assistant_text.clear();
  run("capture", [&] { submit_player_turn(client, false, now); });
  run("runtime stop", [&] {
    if (client.runtime) client.runtime->stop(now);
  });
  run("speech stop", [&] { companion_.stop_game_speech(); });
  client.reset_ticket = 0;
  run("context reset", [&] { client.reset_ticket = companion_.reset_game_context(); });
  if (!failed.empty()) {
    client.reset_ticket = 0;
    restarted(client, false, failed, now);
  } else if (client.reset_ticket == 0) {
    restarted(client, false, "Cannot reset game context", now);
  }
}

void GameHost::restarted(Client& client, bool ok, std::string_view message, double now) {
  client.restarting = false;
  if (client.ended) return;
  const nlohmann::json refused = {{"type", "game_restart_error"},
                                  {"message", "Could not prepare the next attempt. Try again."}};
  if (!ok) {
    relay(client, refused, now);
    log("restart: " + std::string(message));
    return;
  }
  std::unique_ptr<GameRuntime> old = std::move(client.runtime);
  ++client.generation;
  if (old) {
    client.serial = old->serial();
    if (auto visit = old->take_visit()) client.taken_visit = std::move(visit);
  }
  auto visit = companion_.start_visit(
      client.game_id, [this] { return clock_; }, options_.random, client.handoff);
  client.visit = std::move(visit.visit);
  if (client.visit) companion_.mark_handoff_sent(*client.visit);
  try {
    build_runtime(client, now);
  } catch (...) {
    // The old runtime goes too: its session state belongs to the attempt that was left. Without a
    // runtime the session could take no further message, so it ends and gives the brain back.
    relay(client, refused, now);
    log("restart: " + current_exception_text());
    // The summary of the visit is made from the old attempt's visit and its carried flag.
    if (old) carried_flag_ = old->carried_flag();
    old.reset();
    end_session("restart failed", now);
    return;
  }
  client.runtime->set_carried_flag(old ? old->carried_flag() : carried_flag_);
  relay(client, {{"type", "game_restarted"}, {"sessionId", client.id}}, now);
  log("restarted; retained office model lease");
}

void GameHost::client_closed(std::uint64_t peer, double now) {
  guarded("close", now, [&] {
    raise_clock(now);
    std::erase_if(pending_, [&](const Client& client) { return client.link_id == peer; });
    if (client_ && client_->link_id == peer) end_session("socket closed", now);
  });
}

}  // namespace pimlet
