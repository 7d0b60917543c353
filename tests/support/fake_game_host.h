#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "game/host/game_host_interface.h"

namespace pimlet::test {

// A game host that records what the transport asks of it. Safe to inspect from the test thread
// while the transport thread drives it.
class FakeGameHost : public GameHostInterface {
 public:
  struct HttpCall {
    std::string method, path, query, origin;
    double now = 0;
  };

  void set_link(GameLink* link) override { link_ = link; }
  void client_opened(std::uint64_t, double) override {}
  void client_message(std::uint64_t, std::string_view, double) override {}
  void client_closed(std::uint64_t, double) override { ++closed_clients; }
  void client_activity(std::uint64_t, double) override {}
  bool active() const override { return active_flag.load(); }
  bool runtime_ready() const override { return false; }
  void voice_event(std::string_view, double) override {}
  void app_message(std::string_view, double) override {}
  void publish_session(double) override {}
  void app_audio_changed(double) override { ++audio_changes; }
  void tick(double now) override;
  win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view origin, double now) override;
  double next_deadline(double now) override;

  void set_reply(win::HttpReply reply);
  // Runs inside every tick (on the transport thread), e.g. to move a fake clock.
  void set_on_tick(std::function<void()> call);
  std::vector<HttpCall> http_calls() const;
  GameLink* link() const { return link_; }

  std::atomic<int> ticks{0};
  std::atomic<int> deadline_queries{0};
  std::atomic<int> closed_clients{0};
  std::atomic<int> audio_changes{0};
  std::atomic<bool> active_flag{false};
  std::atomic<double> deadline{std::numeric_limits<double>::infinity()};

 private:
  mutable std::mutex mutex_;
  win::HttpReply reply_;
  std::vector<HttpCall> http_calls_;
  std::function<void()> on_tick_;
  GameLink* link_ = nullptr;
};

}  // namespace pimlet::test
