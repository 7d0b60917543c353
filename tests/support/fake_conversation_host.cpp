/*
 * Records every call the transport makes as a text line under one mutex, so the test thread can
 * read the log while the transport thread drives the host. Hooks, the handled-message rule and the
 * wake callback are copied out under the lock and called after it is released, so they may call
 * back into the host without deadlocking. Actions queued by post() wait for the next tick, which
 * runs them against the page client captured by attach.
 */
#include "tests/support/fake_conversation_host.h"

namespace pimlet::test {

void FakeConversationHost::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

void FakeConversationHost::attach(TextSink text, BinarySink binary, BacklogQuery backlog) {
  client_ = {std::move(text), std::move(binary), std::move(backlog)};
  record("attach");
}

void FakeConversationHost::detach(double) {
  // Clearing the client makes later ticks discard posted actions until the next attach.
  client_ = {};
  ++detaches;
  record("detach");
}

void FakeConversationHost::on_voice_message(std::string_view json, double) { record("voice " + std::string(json)); }

// The hook runs before handles is asked, so it sees every page message; with no handles set the
// message counts as unhandled and false is returned.
bool FakeConversationHost::on_page_message(std::string_view json, double) {
  record("page " + std::string(json));
  std::function<bool(std::string_view)> handles;
  std::function<void(std::string_view, const PageClient&)> hook;
  {
    std::lock_guard lock(mutex_);
    handles = handles_;
    hook = on_page_message_;
  }
  if (hook) hook(json, client_);
  return handles && handles(json);
}

void FakeConversationHost::set_on_page_message(std::function<void(std::string_view, const PageClient&)> hook) {
  std::lock_guard lock(mutex_);
  on_page_message_ = std::move(hook);
}

void FakeConversationHost::tick(double) {
  ++ticks;
  std::vector<std::function<void(const PageClient&)>> posted;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the queue under the lock, so actions posted while these run wait for the
    // following tick.
    posted.swap(posted_);
  }
  for (const auto& action : posted) {
    // An action taken while no page is attached is dropped, not requeued.
    if (client_.text) action(client_);
  }
}

// Every request is logged and answered with the same reply, which is default-constructed until
// set_reply.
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

void FakeConversationHost::set_handles(std::function<bool(std::string_view)> handles) {
  std::lock_guard lock(mutex_);
  handles_ = std::move(handles);
}

void FakeConversationHost::post(std::function<void(const PageClient&)> action) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(action));
    wake = wake_;
  }
  // Wake runs outside the lock; with none set, the action waits for a tick driven by other means.
  if (wake) wake();
}

std::vector<std::string> FakeConversationHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns a filtered copy, so the log may keep growing while the test inspects the result.
std::vector<std::string> FakeConversationHost::calls(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> chosen;
  for (const auto& line : calls_) {
    if (line.starts_with(prefix)) chosen.push_back(line);
  }
  return chosen;
}

}  // namespace pimlet::test
