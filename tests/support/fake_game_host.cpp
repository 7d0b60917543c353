#include "tests/support/fake_game_host.h"

namespace pimlet::test {

void FakeGameHost::tick(double) {
  ++ticks;
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    call = on_tick_;
  }
  if (call) call();
}

win::HttpReply FakeGameHost::handle_http(std::string_view method, std::string_view path, std::string_view query,
                                         std::string_view origin, double now) {
  std::lock_guard lock(mutex_);
  http_calls_.push_back({std::string(method), std::string(path), std::string(query), std::string(origin), now});
  return reply_;
}

double FakeGameHost::next_deadline(double) {
  ++deadline_queries;
  return deadline.load();
}

void FakeGameHost::set_reply(win::HttpReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void FakeGameHost::set_on_tick(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  on_tick_ = std::move(call);
}

std::vector<FakeGameHost::HttpCall> FakeGameHost::http_calls() const {
  std::lock_guard lock(mutex_);
  return http_calls_;
}

}  // namespace pimlet::test
