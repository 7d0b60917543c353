/*
 * Swaps the session's context between the saved jar and a game's for the length of a lease,
 * reaching the session only through the read, install and interrupt hooks. acquire and release
 * first refuse cheaply under the lease lock. They then interrupt running work with no lock held.
 * Next they take the context lock before the lease lock and check again, since another call may
 * have changed the lease in between. A lapsed lease is ended lazily by expire inside the next
 * acquire or release, while heartbeat only pushes the expiry forward.
 */
#include "brain/runtime/gemma_game_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/steady_clock.h"
#include "text/code_units.h"

namespace pimlet {
namespace {

constexpr const char* lease_lost = "game lease lost";
constexpr std::int32_t web_game = 1;
constexpr std::int32_t office_game = 2;

}  // namespace

GemmaGameContext::GemmaGameContext(Hooks hooks, Clock clock) : hooks_(std::move(hooks)), clock_(std::move(clock)) {
  if (!hooks_.read || !hooks_.install || !hooks_.interrupt) throw std::invalid_argument("Missing game context hooks");
  if (!clock_) clock_ = platform::steady_seconds;
  const GemmaContext jar = hooks_.read();
  // The initial context must be the jar's (mode 0), because its keep and slack are what every
  // end_lease puts back; a keep of 0 or a slack of -1 throws.
  if (jar.keep < 1 || jar.slack < 0 || jar.mode != 0) throw std::invalid_argument("Invalid initial game context");
  jar_keep_ = jar.keep;
  jar_slack_ = jar.slack;
}

double GemmaGameContext::now() const {
  const double value = clock_();
  if (!std::isfinite(value)) throw std::invalid_argument("Invalid lease clock");
  return value;
}

std::int32_t GemmaGameContext::active_game() const {
  const std::lock_guard<std::mutex> guard(lease_lock_);
  return active_game_;
}

std::optional<LeaseReply> GemmaGameContext::check_lease(std::string_view lease, double now) const {
  if (lease.empty() || count_code_points(lease) > max_lease_id) return LeaseReply{409, lease_lost};
  // A different id is refused while the held lease has not lapsed: with expiry_ 130 it is refused
  // at now 130 and passes at 130.5, leaving the caller's expire to end the old lease. The holder's
  // own id passes here and is judged later.
  if (!lease_id_.empty() && lease_id_ != lease && !(expiry_ < now)) return LeaseReply{409, lease_lost};
  return std::nullopt;
}

LeaseReply GemmaGameContext::acquire(std::string_view lease, std::string_view prompt, std::string_view game) {
  {
    const std::lock_guard<std::mutex> guard(lease_lock_);
    if (auto refusal = check_lease(lease, now())) return *refusal;
    // The limit is picked before the game name is checked, so every name but "tallyhall" is
    // measured against max_game_prompt.
    const std::size_t limit = game == "tallyhall" ? max_office_prompt : max_game_prompt;
    const std::size_t length = count_code_points(prompt);
    if (length == 0 || length > limit) return {400, "invalid game prompt"};
  }
  // The hook takes the runtime lock, so neither lease lock may be held here.
  hooks_.interrupt(true);
  const std::lock_guard<std::mutex> context_guard(context_lock_);
  const std::lock_guard<std::mutex> lease_guard(lease_lock_);
  const double at = now();
  // Ending a lapsed lease here lets a new lease take over; if the same id is still holding, the
  // call gets 409.
  expire(at);
  if (!lease_id_.empty()) return {409, "game already active or invalid lease"};
  if (game != "pimlet_web" && game != "tallyhall") return {400, "unknown game"};

  GemmaContext jar = hooks_.read();
  jar.trim();
  GemmaContext next;
  next.text = std::string(prompt);
  if (game == "tallyhall") {
    next.keep = jar_keep_;
    // With a jar keep of 16 the office game gets slack 25; any keep of 41 or more gives slack 0.
    next.slack = std::max(41 - jar_keep_, 0);
    next.mode = office_game;
  } else {
    // A web game resumes the turns that the previous web lease left behind.
    next.turns = web_turns_;
    next.keep = std::min(jar_keep_, 16);
    next.slack = std::min(jar_slack_, 8);
    next.mode = web_game;
  }
  const std::int32_t mode = next.mode;
  // The lease fields change only after install returns, and mode is copied first because next is
  // moved away here.
  hooks_.install(std::move(next));
  saved_jar_ = std::move(jar);
  active_game_ = mode;
  lease_id_ = std::string(lease);
  expiry_ = at + lease_seconds;
  return {200, ""};
}

LeaseReply GemmaGameContext::release(std::string_view lease) {
  {
    const std::lock_guard<std::mutex> guard(lease_lock_);
    if (auto refusal = check_lease(lease, now())) return *refusal;
  }
  hooks_.interrupt(true);
  const std::lock_guard<std::mutex> context_guard(context_lock_);
  const std::lock_guard<std::mutex> lease_guard(lease_lock_);
  expire(now());
  if (lease_id_.empty() || lease_id_ != lease) return {409, lease_lost};
  end_lease();
  return {200, ""};
}

LeaseReply GemmaGameContext::heartbeat(std::string_view lease) {
  const std::lock_guard<std::mutex> guard(lease_lock_);
  if (lease.empty() || lease_id_ != lease) return {409, lease_lost};
  // Renews without calling expire, so a holder whose lease lapsed but was not yet ended keeps it.
  expiry_ = now() + lease_seconds;
  return {200, ""};
}

void GemmaGameContext::expire(double now) {
  if (!lease_id_.empty() && expiry_ < now) end_lease();
}

void GemmaGameContext::end_lease() {
  GemmaContext game = hooks_.read();
  game.trim();
  GemmaContext jar;
  // Without a saved jar, the restored context gets empty text and no turns.
  jar.text = saved_jar_ ? saved_jar_->text : std::string();
  jar.turns = saved_jar_ ? saved_jar_->turns : std::vector<HistoryTurn>();
  jar.keep = jar_keep_;
  jar.slack = jar_slack_;
  jar.mode = 0;
  hooks_.install(std::move(jar));
  // Only a web game carries its trimmed turns over to the next web lease; office game turns are
  // dropped.
  if (active_game_ == web_game) web_turns_ = std::move(game.turns);
  saved_jar_.reset();
  lease_id_.clear();
  expiry_ = 0;
  active_game_ = 0;
}

}  // namespace pimlet
