/*
 * Records every transport call as a text line under one mutex, so a test can read the log while
 * the transport thread drives the host. Hooks and the canned HTTP reply are set under the same
 * mutex. Hooks are copied out before they run, so they may call into the host or its link without
 * deadlocking. Counters and flags are atomics that the test reads and writes without the lock.
 */
#include "tests/support/fake_game_host.h"

namespace pimlet::test {

void FakeGameHost::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

// A hook is skipped while no link is set, so calls made before set_link are only recorded.
void FakeGameHost::run(const Hook& hook, std::uint64_t peer, std::string_view text) {
  Hook call;
  {
    std::lock_guard lock(mutex_);
    call = hook;
  }
  if (call && link_ != nullptr) call(*link_, peer, text);
}

void FakeGameHost::client_opened(std::uint64_t peer, double) { record("opened " + std::to_string(peer)); }

void FakeGameHost::client_message(std::uint64_t peer, std::string_view text, double) {
  record("message " + std::to_string(peer) + " " + std::string(text));
  run(on_client_message_, peer, text);
}

void FakeGameHost::client_closed(std::uint64_t peer, double) {
  // The counter rises before the line is recorded, so a test polling closed_clients may briefly
  // not find the line yet.
  ++closed_clients;
  record("closed " + std::to_string(peer));
}

void FakeGameHost::client_activity(std::uint64_t peer, double) { record("activity " + std::to_string(peer)); }

void FakeGameHost::voice_event(std::string_view json, double) {
  record("voice " + std::string(json));
  // Voice and app events have no peer, so their hooks receive 0.
  run(on_voice_event_, 0, json);
}

void FakeGameHost::app_message(std::string_view text, double) {
  record("app " + std::string(text));
  run(on_app_message_, 0, text);
}

void FakeGameHost::publish_session(double) { record("publish"); }

void FakeGameHost::app_audio_changed(double) {
  ++audio_changes;
  record("audio changed");
}

void FakeGameHost::tick(double) {
  ++ticks;
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    call = on_tick_;
  }
  if (call) call();
}

// Every request is logged and answered with the same reply, which is default-constructed until
// set_reply.
win::HttpReply FakeGameHost::handle_http(std::string_view method, std::string_view path, std::string_view query,
                                         std::string_view origin, double now) {
  std::lock_guard lock(mutex_);
  http_calls_.push_back({std::string(method), std::string(path), std::string(query), std::string(origin), now});
  return reply_;
}

double FakeGameHost::next_deadline(double) {
  // Each query is counted; the answer is the deadline the test set, infinity by default.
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

void FakeGameHost::set_on_client_message(Hook hook) {
  std::lock_guard lock(mutex_);
  on_client_message_ = std::move(hook);
}

void FakeGameHost::set_on_app_message(Hook hook) {
  std::lock_guard lock(mutex_);
  on_app_message_ = std::move(hook);
}

void FakeGameHost::set_on_voice_event(Hook hook) {
  std::lock_guard lock(mutex_);
  on_voice_event_ = std::move(hook);
}

std::vector<FakeGameHost::HttpCall> FakeGameHost::http_calls() const {
  std::lock_guard lock(mutex_);
  return http_calls_;
}

std::vector<std::string> FakeGameHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns a filtered copy, so the log may keep growing while the test inspects the result.
std::vector<std::string> FakeGameHost::calls(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chosen;
  for (const auto& line : calls_) {
    if (line.starts_with(prefix)) chosen.push_back(line);
  }
  return chosen;
}

}  // namespace pimlet::test
