#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/game_companion.h"
#include "game/host/game_host_interface.h"
#include "game/host/game_runtime.h"
#include "game/host/voice_turn_tracker.h"

namespace pimlet {

// The host side of the "pimlet-game/1" sessions: admits game pages, leases the jar companion's brain
// for one session at a time and runs that session's runtime. Transport thread only.
class GameHost : public GameHostInterface {
 public:
  struct Options {
    std::filesystem::path game_dir;
    std::function<double()> random;             // [0, 1); empty: the system generator
    std::function<void(std::string_view)> log;  // empty: nowhere
    // Where session ids and default random numbers come from; false when it cannot give them.
    std::function<bool(void*, std::size_t)> random_bytes;
    GameRuntimeFactory make_runtime;
  };

  struct PendingCapture {
    std::string capture_id;
    double deadline = 0;
    bool confirmed = false;
  };

  // One game page connection; moved, never copied.
  struct Client : VoiceTurnTracker {
    std::string id;
    std::string game_id;
    std::uint64_t link_id = 0;
    bool hello_done = false;
    bool world_lifecycle = false;
    bool ended = false;
    bool returning = false;
    bool restore_error = false;
    bool restarting = false;
    bool lease_granted = false;
    bool lease_requested = false;
    double return_deadline = -1;
    double opened_at = 0;
    double last_activity = 0;
    double next_ping = 0;
    double last_heartbeat = -1e300;
    std::uint64_t heartbeat_ticket = 0;
    std::uint64_t lease_ticket = 0;
    std::uint64_t reset_ticket = 0;
    std::unique_ptr<GameRuntime> runtime;
    std::string mic_state = "unknown";
    std::string assistant_text;
    std::string phone_request_id;
    std::string closed_turn;
    bool mouth_full = false;
    nlohmann::json handoff = nlohmann::json::array();
    std::int32_t generation = 1;
    std::map<std::uint64_t, std::string> audio_requests;  // at most 32
    std::shared_ptr<game::GameVisit> visit;
    std::shared_ptr<game::GameVisit> taken_visit;
    std::string handoff_block;
    std::uint64_t serial = 0;
    std::optional<PendingCapture> pending_capture;
    std::deque<std::function<void(bool)>> capture_waiters;
    bool release_pending = false;
    double release_deadline = 0;
    std::string end_reason;
    bool assistant_active = false;

    Client() = default;
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
  };

  GameHost(GameCompanion& companion, Options options);
  ~GameHost() override;
  GameHost(const GameHost&) = delete;
  GameHost& operator=(const GameHost&) = delete;

  void set_link(GameLink* link) override;
  void client_opened(std::uint64_t peer, double now) override;
  void client_message(std::uint64_t peer, std::string_view text, double now) override;
  void client_closed(std::uint64_t peer, double now) override;
  void client_activity(std::uint64_t peer, double now) override;
  bool active() const override;
  bool runtime_ready() const override;
  void voice_event(std::string_view json, double now) override;
  void app_message(std::string_view text, double now) override;
  void publish_session(double now) override;
  void app_audio_changed(double now) override;
  void tick(double now) override;
  win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view origin, double now) override;
  double next_deadline(double now) override;

  // The service functions handed to the runtimes.
  bool throttle();
  void apply_emotions(const nlohmann::json& emotions);

  const std::optional<Client>& client() const { return client_; }
  std::size_t pending_count() const { return pending_.size(); }

 protected:
  // The dispatch of an active page's message after its handshake.
  virtual void game_message(Client& client, const nlohmann::ordered_json& message, double now);
  // Starts (a capture id) or joins (empty) a speech capture; `done` hears whether the turn started.
  void capture_focus(Client& client, const std::string& capture_id, double now, std::function<void(bool)> done,
                     bool confirmed);
  // Completes the pending capture, if any.
  void submit_player_turn(Client& client, bool ok, double now);
  // "game_restart" of the office game: a new runtime within the same session and lease.
  void restart(double now);

 private:
  static std::string json_text(const nlohmann::json& message);
  void raise_clock(double now);
  void log(std::string_view line) const;
  void send_to(std::uint64_t peer, nlohmann::json message, double now);
  void relay(Client& client, nlohmann::json message, double now);
  void send_app(nlohmann::json message, double now);
  void reset_pipeline(Client& client, std::string_view reason);
  void assistant_speaking(Client& client, const nlohmann::json& message, double now);
  void barge_vote(Client& client, double now);
  void voice_confirmed(Client& client, const std::string& turn, double now);
  void player_speaking(Client& client, const nlohmann::json& message, const std::string& type, double now);
  void take_app_message(Client& client, std::string_view text, double now);
  void take_voice_event(Client& client, std::string_view text, double now);
  // The runtime of the active, not ended session; null otherwise.
  GameRuntime* live_runtime() const;
  void relay_bookkeeping(Client& client, const std::string& type, const nlohmann::json& message);
  void relay_error(std::string_view message, double now);
  void activate(Client& client, double now);
  void request_lease(Client& client);
  void build_runtime(Client& client, double now);
  GameBrainHooks make_hooks();
  void task_result(const brain::TaskResult& result);
  void first_audio(std::uint64_t serial);
  void end_session(std::string_view reason, double now);
  void close_session(Client& client, double now);
  void return_to_jar(Client& client, double now);
  nlohmann::json visit_result(Client& client, double now);
  // The releasing and returning steps of an ended session.
  void tick_return(Client& client, double now);
  void restarted(Client& client, bool ok, std::string_view message, double now);
  // Runs one operation; no exception leaves it.
  template <class Operation>
  void guarded(std::string_view what, double now, Operation&& operation);
  // One step of a change made of several: a step that throws is logged under `area` and the steps
  // after it still run. False when it threw.
  template <class Operation>
  bool step(std::string_view area, std::string_view what, Operation&& operation);

  GameCompanion& companion_;
  Options options_;
  GameLink* link_ = nullptr;
  std::optional<Client> client_;
  std::vector<Client> pending_;
  double retry_after_ = 0;
  double throttle_at_ = -1e300;
  double clock_ = 0;
  bool carried_flag_ = false;
  std::optional<nlohmann::json> kept_visit_result_;
};

// A version-4 UUID text from 16 random bytes; empty when the source gives none.
std::string make_session_id(const std::function<bool(void*, std::size_t)>& random_bytes);

// Rewrites the first line of `text` that starts with "mood=" to `line`; false when no line starts so.
bool replace_mood_line(std::u16string& text, std::u16string_view line);

}  // namespace pimlet
