/*
 * Bodies of the game test doubles. The link parses every text it sends into JSON and files it by
 * peer. The scripted companion hands out tickets from next_ticket and records leases, heartbeats
 * and releases. The ticked companion makes the same calls but delays each grant to a task posted
 * to the fake conversation, so it only arrives at that conversation's next tick. Those posted
 * tasks capture this, so the companion must outlive any tick still pending.
 */
#include "tests/support/game_session_doubles.h"

#include <memory>

#include "tests/support/fake_conversation_host.h"

namespace pimlet::test {

void RecordingGameLink::send_text(std::uint64_t peer, std::string_view text) {
  // Parsed at once, so a text that is not JSON throws in the sender's own call.
  sent.emplace_back(peer, nlohmann::json::parse(text));
}

std::vector<nlohmann::json> RecordingGameLink::to(std::uint64_t peer) const {
  std::vector<nlohmann::json> out;
  for (const auto& [to_peer, message] : sent)
    if (to_peer == peer) out.push_back(message);
  return out;
}

std::string RecordingGameLink::last_error(std::uint64_t peer) const {
  const auto messages = to(peer);
  // Empty unless the last message to that peer is a "game_error"; an earlier error followed by any
  // other message still gives empty.
  if (messages.empty() || messages.back().value("type", "") != "game_error") return {};
  return messages.back().value("message", "");
}

void ScriptedGameCompanion::install_game_brain_hooks(GameBrainHooks&& installed) {
  hooks = std::move(installed);
  installed = GameBrainHooks{};
}

nlohmann::json ScriptedGameCompanion::suspend_for_game(double) {
  ++suspends;
  // Counts the call and always hands back a one-line user dialogue, "hello".
  return nlohmann::json::array({{{"role", "user"}, {"text", "hello"}}});
}

std::u16string ScriptedGameCompanion::render_persona(std::optional<std::u16string_view> block) {
  // With a block "X" the result is persona, a line feed, then "X"; with no block it is persona
  // alone.
  return block ? persona + u"\n" + std::u16string(*block) : persona;
}

std::uint64_t ScriptedGameCompanion::acquire_game(std::string session_id, std::string system_text,
                                                  std::string game_id) {
  const std::uint64_t ticket = next_ticket;
  // With next_ticket 7 the first acquire gets 7 and the next gets 8; at 0 every call returns 0 and
  // the counter never moves.
  if (next_ticket != 0) ++next_ticket;
  leases.push_back({std::move(session_id), std::move(system_text), std::move(game_id), ticket});
  return ticket;
}

std::uint64_t ScriptedGameCompanion::submit_heartbeat(const std::string& session_id) {
  heartbeats.push_back(session_id);
  const std::uint64_t ticket = next_ticket;
  if (next_ticket != 0) ++next_ticket;
  return ticket;
}

std::uint64_t ScriptedGameCompanion::submit_release(const std::string& session_id) {
  releases.push_back(session_id);
  return release_ticket;
}

nlohmann::json ScriptedGameCompanion::finish_visit(game::GameVisit&, bool carried) {
  finished_carried.push_back(carried);
  return visit_summary;
}

GameVisitStart ScriptedGameCompanion::start_visit(const std::string& game_id, std::function<double()>,
                                                  std::function<double()>, const nlohmann::json&) {
  visits.push_back(game_id);
  // An opaque record: the host only carries it into the runtime.
  return {std::shared_ptr<game::GameVisit>(reinterpret_cast<game::GameVisit*>(new int(1)),
                                           [](game::GameVisit* visit) { delete reinterpret_cast<int*>(visit); }),
          "HANDOFF"};
}

brain::TaskResult ScriptedGameCompanion::lease_answer(std::int32_t status, std::string error,
                                                      std::string detail) const {
  brain::TaskResult result;
  // Uses the ticket of the most recent lease, or 0 when no lease was made; kind 4 matches the kind
  // grant_at_tick sends.
  result.ticket = leases.empty() ? 0 : leases.back().ticket;
  result.kind = 4;
  result.control.status = status;
  result.control.text = std::move(detail);
  result.error = std::move(error);
  return result;
}

void TickedGameCompanion::grant_at_tick(std::uint64_t ticket) {
  // Ticket 0 is a refusal, so nothing is granted for it.
  if (ticket == 0) return;
  // The task runs at the conversation's next tick and reports status 200 through task_result, but
  // only if hooks are installed by then.
  conversation_.post([this, ticket](const FakeConversationHost::PageClient&) {
    brain::TaskResult result;
    result.ticket = ticket;
    result.kind = 4;
    result.control.status = 200;
    if (hooks.task_result) hooks.task_result(result);
  });
}

std::uint64_t TickedGameCompanion::acquire_game(std::string session_id, std::string system_text,
                                                std::string game_id) {
  const std::uint64_t ticket =
      ScriptedGameCompanion::acquire_game(std::move(session_id), std::move(system_text), std::move(game_id));
  grant_at_tick(ticket);
  return ticket;
}

std::uint64_t TickedGameCompanion::submit_heartbeat(const std::string& session_id) {
  const std::uint64_t ticket = ScriptedGameCompanion::submit_heartbeat(session_id);
  grant_at_tick(ticket);
  return ticket;
}

std::uint64_t TickedGameCompanion::submit_release(const std::string& session_id) {
  // Unlike the base, releases take tickets from next_ticket, so a release is granted at a tick
  // like a lease.
  releases.push_back(session_id);
  const std::uint64_t ticket = next_ticket;
  if (next_ticket != 0) ++next_ticket;
  grant_at_tick(ticket);
  return ticket;
}

void TickedGameCompanion::restore_after_game(double now) {
  ScriptedGameCompanion::restore_after_game(now);
  // Reads running from this call until the posted task runs at the next tick and sets done.
  restore = JarRestore::running;
  conversation_.post([this](const FakeConversationHost::PageClient&) { restore = JarRestore::done; });
}

}  // namespace pimlet::test
