#include "tests/support/fake_conversation_host.h"

namespace pimlet::test {

void FakeConversationHost::attach(TextSink, BinarySink, BacklogQuery) {}

void FakeConversationHost::detach(double) { ++detaches; }

void FakeConversationHost::on_voice_message(std::string_view, double) {}

bool FakeConversationHost::on_page_message(std::string_view, double) { return false; }

void FakeConversationHost::tick(double) { ++ticks; }

win::HttpReply FakeConversationHost::handle_http(std::string_view method, std::string_view path,
                                                 std::string_view content_type, std::string_view body, double now) {
  std::lock_guard lock(mutex_);
  http_calls_.push_back({std::string(method), std::string(path), std::string(content_type), std::string(body), now});
  return reply_;
}

double FakeConversationHost::next_deadline(double) {
  ++deadline_queries;
  return deadline.load();
}

void FakeConversationHost::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void FakeConversationHost::set_reply(win::HttpReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<FakeConversationHost::HttpCall> FakeConversationHost::http_calls() const {
  std::lock_guard lock(mutex_);
  return http_calls_;
}

std::function<void()> FakeConversationHost::wake() const {
  std::lock_guard lock(mutex_);
  return wake_;
}

}  // namespace pimlet::test
