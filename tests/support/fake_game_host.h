#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "game/host/game_host_interface.h"

namespace pimlet::test {

// A game host that records what the transport asks of it. Safe to inspect from the test thread
// while the transport thread drives it. The socket and voice calls are recorded as lines:
// "opened <id>", "message <id> <text>", "closed <id>", "activity <id>", "voice <text>",
// "app <text>", "publish", "audio changed".
class FakeGameHost : public GameHostInterface {
 public:
  struct HttpCall {
    std::string method, path, query, origin;
    double now = 0;
  };
  // Runs on the transport thread inside a call, with the host's link (never null once the server
  // exists) and the call's text.
  using Hook = std::function<void(GameLink& link, std::uint64_t peer, std::string_view text)>;

  void set_link(GameLink* link) override { link_ = link; }
  void client_opened(std::uint64_t peer, double now) override;
  void client_message(std::uint64_t peer, std::string_view text, double now) override;
  void client_closed(std::uint64_t peer, double now) override;
  void client_activity(std::uint64_t peer, double now) override;
  bool active() const override { return active_flag.load(); }
  bool runtime_ready() const override { return ready_flag.load(); }
  void voice_event(std::string_view json, double now) override;
  void app_message(std::string_view text, double now) override;
  void publish_session(double now) override;
  void app_audio_changed(double now) override;
  void tick(double now) override;
  win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view origin, double now) override;
  double next_deadline(double now) override;

  void set_reply(win::HttpReply reply);
  // Runs inside every tick (on the transport thread), e.g. to move a fake clock.
  void set_on_tick(std::function<void()> call);
  // Run inside client_message, app_message and voice_event respectively.
  void set_on_client_message(Hook hook);
  void set_on_app_message(Hook hook);
  void set_on_voice_event(Hook hook);
  std::vector<HttpCall> http_calls() const;
  std::vector<std::string> calls() const;
  // Only the recorded lines that begin with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const;
  GameLink* link() const { return link_; }

  std::atomic<int> ticks{0};
  std::atomic<int> deadline_queries{0};
  std::atomic<int> closed_clients{0};
  std::atomic<int> audio_changes{0};
  std::atomic<bool> active_flag{false};
  std::atomic<bool> ready_flag{false};
  std::atomic<double> deadline{std::numeric_limits<double>::infinity()};

 private:
  void record(std::string line);
  void run(const Hook& hook, std::uint64_t peer, std::string_view text);

  mutable std::mutex mutex_;
  win::HttpReply reply_;
  std::vector<HttpCall> http_calls_;
  std::vector<std::string> calls_;
  std::function<void()> on_tick_;
  Hook on_client_message_;
  Hook on_app_message_;
  Hook on_voice_event_;
  GameLink* link_ = nullptr;
};

}  // namespace pimlet::test
