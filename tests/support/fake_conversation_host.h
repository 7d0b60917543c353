#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/conversation_host.h"

namespace pimlet::test {

// A conversation that records what the transport asks of it. Safe to inspect from the test thread
// while the transport thread drives it. The page-client calls are recorded as lines: "attach",
// "detach", "voice <json>", "page <json>".
class FakeConversationHost : public ConversationHost {
 public:
  struct HttpCall {
    std::string method, path, content_type, body;
    double now = 0;
  };
  // The page client handed over by `attach`.
  struct PageClient {
    TextSink text;
    BinarySink binary;
    BacklogQuery backlog;
  };

  void attach(TextSink text, BinarySink binary, BacklogQuery backlog) override;
  void detach(double now) override;
  void on_voice_message(std::string_view json, double now) override;
  bool on_page_message(std::string_view json, double now) override;
  void tick(double now) override;
  bool asleep() const override { return asleep_flag.load(); }
  win::HttpReply handle_http(std::string_view method, std::string_view path, std::string_view content_type,
                             std::string_view body, double now) override;
  double next_deadline(double now) override;
  void set_wake(std::function<void()> wake) override;

  // What the next picture request is answered with.
  void set_reply(win::HttpReply reply);
  std::vector<HttpCall> http_calls() const;
  std::function<void()> wake() const;

  // Decides which page messages the conversation handles (by default none).
  void set_handles(std::function<bool(std::string_view json)> handles);
  // Runs inside every page message (on the transport thread) with the message and the page client,
  // e.g. to answer a command.
  void set_on_page_message(std::function<void(std::string_view json, const PageClient&)> hook);
  // Runs `action` with the page client at the next tick (on the transport thread), then wakes it.
  void post(std::function<void(const PageClient&)> action);
  std::vector<std::string> calls() const;
  // Only the recorded lines that begin with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const;

  std::atomic<int> ticks{0};
  std::atomic<int> detaches{0};
  std::atomic<int> deadline_queries{0};
  std::atomic<bool> asleep_flag{false};
  std::atomic<double> deadline{std::numeric_limits<double>::infinity()};

 private:
  void record(std::string line);

  mutable std::mutex mutex_;
  win::HttpReply reply_;
  std::vector<HttpCall> http_calls_;
  std::function<void()> wake_;
  std::function<bool(std::string_view)> handles_;
  std::function<void(std::string_view, const PageClient&)> on_page_message_;
  std::vector<std::function<void(const PageClient&)>> posted_;
  std::vector<std::string> calls_;
  PageClient client_;  // transport thread only
};

}  // namespace pimlet::test
