/*
 * Builds one session's companion runtime from the host's dependencies and options, and gives the
 * small accessors and the forwarders to the borrowed conversation. The member `clock` is the
 * runtime's own time: the world and the reactions read it through lambdas that capture `this`, and
 * `raise_clock` only ever moves it forward. The reply, brain-cancel and speech calls here each do
 * nothing, or return a neutral value, when the host gave no conversation or send function. The one
 * exception is `conversation()`, which throws instead.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "conversation/conversation.h"
#include "game/host/cinderlane_actions.h"
#include "game/scenes/visits/game_visit.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

// The jar's levels as the host passed them; a member that is no number reaches the clamp as NaN and
// takes its default there, so odd values never fail a session's start.
NamedLevels emotion_list(const nlohmann::json& levels) {
  NamedLevels list;
  // A jar value that is not an object gives the clamp an empty list, so every level comes from the
  // clamp.
  if (!levels.is_object()) return clamp_emotions(list);
  for (const auto& [name, value] : levels.items()) {
    list.push_back({js_text::utf8_to_utf16(name),
                    value.is_number() ? value.get<double>() : std::numeric_limits<double>::quiet_NaN()});
  }
  return clamp_emotions(list);
}

}  // namespace

// Members are built in their declaration order. So `clock` already holds `now` when `world` and
// `reactions` capture the lambdas that read it, and `jar_emotions` is filled before `emotions` is
// built from it. With a world lifecycle, `world_loaded` starts false and `ready()` stays false
// until the world is reported loaded.
CompanionRuntime::CompanionRuntime(Deps deps_in, Options options, double now)
    : deps(std::move(deps_in)),
      game_id(std::move(options.game_id)),
      restart_generation(options.restart_generation),
      world_lifecycle(options.world_lifecycle),
      jar_emotions(std::exchange(options.jar_emotions, nullptr)),
      clock(now),
      world(game::GameWorldOptions{game_id, [this] { return clock; }}),
      reactions([this] { return clock; }, [this] { return random(); }),
      visit(std::move(options.visit)),
      runtime_game_id(game_id),
      serial_counter(options.serial),
      app_audio(options.app_voice),
      world_loaded(!options.world_lifecycle),
      emotions(emotion_list(jar_emotions)) {
  // Only the web game gets social moments; the office game leaves `social` empty.
  if (runtime_game_id == game::kWebGameId) social.emplace(now, [this] { return random(); });
  actions = action_layer_for_game(runtime_game_id);
  reactions.quiet = options.carried;
}

CompanionRuntime::~CompanionRuntime() = default;

// All four must hold: the world loaded, no stop, and neither the companion nor the player dead.
bool CompanionRuntime::ready() const { return world_loaded && !stopped && !companion_dead && !player_dead; }

bool CompanionRuntime::is_playing() const { return playing; }

bool CompanionRuntime::has_active_reply() const { return active.has_value(); }

std::string CompanionRuntime::turn_id() const { return turn ? turn->turn_id : std::string(); }

// Pre-increments, so starting from serial 0 the first call returns 1, and `serial()` then reports
// that last number handed out.
std::uint64_t CompanionRuntime::next_serial() { return ++serial_counter; }

// Reports only the betrayed flag.
bool CompanionRuntime::emotions_changed() const { return betrayed; }

nlohmann::json CompanionRuntime::emotions_json() const { return named_values_to_json(emotions); }

bool CompanionRuntime::carried_flag() const { return reactions.quiet; }

void CompanionRuntime::set_carried_flag(bool carried) { reactions.quiet = carried; }

void CompanionRuntime::clear_reaction_json() { reactions.held_candidate = nullptr; }

void CompanionRuntime::set_app_audio(bool connected) { app_audio = connected; }

std::uint64_t CompanionRuntime::serial() const { return serial_counter; }

std::shared_ptr<game::GameVisit> CompanionRuntime::take_visit() {
  // A visit that has not looked at the world yet, or is finished, stays: the next runtime of the session
  // must not carry a trip that is not under way.
  if (!visit || !visit->started) return nullptr;
  // Moving out leaves `visit` null, so a second call returns nullptr.
  return std::move(visit);
}

bool CompanionRuntime::enabled() const { return true; }

std::unique_ptr<game::GameReply> CompanionRuntime::make_reply() { return std::make_unique<game::GameReply>(); }

bool CompanionRuntime::brain_busy() const {
  // A game chat is refused while the jar's own reply holds the brain.
  return deps.conversation != nullptr && deps.conversation->brain().running();
}

nlohmann::json CompanionRuntime::fast_command_steps(const std::u16string&, const std::shared_ptr<Turn>&) {
  return nullptr;
}

std::u16string CompanionRuntime::world_update_text(const std::shared_ptr<Turn>&) { return {}; }

void CompanionRuntime::send(nlohmann::json message) {
  if (deps.send) deps.send(std::move(message));
}

double CompanionRuntime::random() const { return deps.random ? deps.random() : 0.0; }

std::string CompanionRuntime::emotions_text() const { return js_text::utf16_to_utf8(describe_emotions(emotions)); }

// The clock never goes back: with clock 500 and now 480 it stays 500.
void CompanionRuntime::raise_clock(double now) { clock = std::max(clock, now); }

Conversation& CompanionRuntime::conversation() const {
  if (deps.conversation == nullptr) throw std::logic_error("The game runtime has no conversation.");
  return *deps.conversation;
}

void CompanionRuntime::stop_speech() {
  if (deps.conversation != nullptr) deps.conversation->stop_game_speech();
}

void CompanionRuntime::cancel_brain_request(std::uint64_t ticket) {
  // Ticket 0 is what a refused submission returns, so there is no chat to cancel.
  if (ticket == 0 || deps.conversation == nullptr) return;
  deps.conversation->brain().cancel_game_chat(ticket);
}

}  // namespace pimlet
