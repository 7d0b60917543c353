#pragma once

// The game lease: while a game session holds it, the session runs on the game's system text, turns
// and limits instead of the jar's, which come back when the lease ends. A lease not renewed within 30
// seconds lapses and is ended by the next acquire or release.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/session/gemma_context.h"

namespace pimlet {

// 200 done, 400 bad request, 409 conflict with the lease state, 500 failure; text empty on success.
struct LeaseReply {
  std::int32_t status = 200;
  std::string text;

  bool operator==(const LeaseReply&) const = default;
};

class GemmaGameContext {
 public:
  struct Hooks {
    std::function<GemmaContext()> read;         // the session's current context
    std::function<void(GemmaContext)> install;  // installs a context in the session
    std::function<void(bool)> interrupt;        // stops running work; true also cancels it
  };
  using Clock = std::function<double()>;  // seconds

  static constexpr double lease_seconds = 30;
  static constexpr std::size_t max_lease_id = 100;         // code points
  static constexpr std::size_t max_office_prompt = 32000;  // code points, "tallyhall"
  static constexpr std::size_t max_game_prompt = 24000;    // code points, any other game

  // Throws std::invalid_argument "Missing game context hooks" or "Invalid initial game context". An
  // empty clock reads the steady clock.
  GemmaGameContext(Hooks hooks, Clock clock);
  GemmaGameContext(const GemmaGameContext&) = delete;
  GemmaGameContext& operator=(const GemmaGameContext&) = delete;

  // Throws std::invalid_argument "Invalid lease clock" for a value that is not finite.
  double now() const;

  // The replies of refusals; a failing hook or clock throws and leaves the lease as it was.
  LeaseReply acquire(std::string_view lease, std::string_view prompt, std::string_view game);
  LeaseReply release(std::string_view lease);
  LeaseReply heartbeat(std::string_view lease);

  std::int32_t active_game() const;  // 0 none, 1 "pimlet_web", 2 "tallyhall"

 private:
  // Both locks held.
  void expire(double now);
  void end_lease();
  // Under the lease lock: the refusals that need no context.
  std::optional<LeaseReply> check_lease(std::string_view lease, double now) const;

  Hooks hooks_;
  Clock clock_;
  mutable std::mutex lease_lock_;
  std::mutex context_lock_;  // taken before the lease lock; serialises context swaps
  std::string lease_id_;
  double expiry_ = 0;
  std::int32_t jar_keep_ = 0;
  std::int32_t jar_slack_ = 0;
  std::int32_t active_game_ = 0;
  std::optional<GemmaContext> saved_jar_;
  std::vector<HistoryTurn> web_turns_;  // the last "pimlet_web" lease's turns, trimmed
};

}  // namespace pimlet
