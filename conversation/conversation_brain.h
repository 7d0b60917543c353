#pragma once

// What the conversation asks of its brain. In the program it is the brain handle (`ResponseBrain`);
// tests give a scripted double. Every call is made on the transport thread, except that the wake
// callback is called on the brain's worker thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brain/facade/brain_response.h"

namespace pimlet {

class ConversationBrain {
 public:
  virtual ~ConversationBrain() = default;

  virtual brain::Started start(ResponseRequest request, brain::ChatRequest chat) = 0;
  virtual brain::Polled poll() = 0;
  virtual std::vector<ResponseItem> abort() = 0;
  // The reply pipeline's completion of a reply whose final events were delivered.
  virtual std::vector<ResponseItem> complete(std::uint64_t reply_id) = 0;
  // 0 when refused.
  virtual std::uint64_t typing(std::string text, bool soft, std::optional<brain::TurnContext> context) = 0;
  virtual std::optional<brain::Typing> take_typing() = 0;
  // 0 when the task queue refuses it.
  virtual std::uint64_t reinstall(std::int32_t keep, std::optional<std::string> system_text) = 0;
  virtual std::optional<brain::TaskResult> take_task_result() = 0;
  // A picture for the vision pass (a task of kind 3); 0 when the task queue refuses it.
  virtual std::uint64_t inspect_picture(std::vector<std::uint8_t> /*bytes*/) { return 0; }
  // Running background work (a review or picture pass) stops early and reports itself interrupted.
  virtual void interrupt_background() {}
  // The worker's finished chat, collected while a game holds the brain and no jar reply runs.
  virtual std::optional<brain::Result> take_chat_result() = 0;
  // An empty callback removes the current one.
  virtual void set_wake(std::function<void()> wake) = 0;
  // A jar reply runs in the worker.
  virtual bool running() = 0;
  virtual bool loaded() = 0;

  // Background passes and their cancellation. The defaults refuse and ignore, for brains that run no
  // background work.
  // Installs the base prompt again with no live turns; 0 when refused.
  virtual std::uint64_t reset(std::optional<std::string> /*system_text*/) { return 0; }
  // A review pass under its label (mode 0 the emotion appraisal); 0 when the task queue is full.
  virtual std::uint64_t review(std::string /*label*/, std::string /*body*/, std::int64_t /*mode*/) { return 0; }
  // The label of the review pass that runs, empty when none.
  virtual std::string review_label() { return {}; }
  virtual void cancel_review(const std::string& /*label*/) {}
  // Ends a soft typing prefill of that ticket with "prefill cancelled", or stops it while it runs.
  virtual void cancel_typing(std::uint64_t /*ticket*/) {}

  // The lease of the model for a game: the control tasks "acquire" and, by name, "heartbeat" and
  // "release" (answers of kind 4), and the reset of the game's context (kind 1). 0 when refused.
  virtual std::uint64_t acquire_game(std::string /*lease*/, std::string /*system_text*/, std::string /*game*/) {
    return 0;
  }
  virtual std::uint64_t control(std::string /*name*/, std::string /*lease*/) { return 0; }
  // A game's chat while the game holds the lease, its events through the callback on the worker;
  // 0 when refused. Brains that run no game chats refuse them, and have none to cancel.
  virtual std::uint64_t game_chat(brain::ChatRequest /*request*/, brain::ChatCallback /*callback*/) { return 0; }
  virtual void cancel_game_chat(std::uint64_t /*ticket*/) {}
};

// The brain handle behind the seam; it registers itself while it lives.
class ResponseBrain : public ConversationBrain {
 public:
  explicit ResponseBrain(std::unique_ptr<brain::Response> response);

  brain::Started start(ResponseRequest request, brain::ChatRequest chat) override;
  brain::Polled poll() override;
  std::vector<ResponseItem> abort() override;
  std::vector<ResponseItem> complete(std::uint64_t reply_id) override;
  std::uint64_t typing(std::string text, bool soft, std::optional<brain::TurnContext> context) override;
  std::optional<brain::Typing> take_typing() override;
  std::uint64_t reinstall(std::int32_t keep, std::optional<std::string> system_text) override;
  std::optional<brain::TaskResult> take_task_result() override;
  std::uint64_t inspect_picture(std::vector<std::uint8_t> bytes) override;
  void interrupt_background() override;
  std::optional<brain::Result> take_chat_result() override;
  void set_wake(std::function<void()> wake) override;
  bool running() override;
  bool loaded() override;
  std::uint64_t reset(std::optional<std::string> system_text) override;
  std::uint64_t review(std::string label, std::string body, std::int64_t mode) override;
  std::string review_label() override;
  void cancel_review(const std::string& label) override;
  void cancel_typing(std::uint64_t ticket) override;
  std::uint64_t acquire_game(std::string lease, std::string system_text, std::string game) override;
  std::uint64_t control(std::string name, std::string lease) override;
  std::uint64_t game_chat(brain::ChatRequest request, brain::ChatCallback callback) override;
  void cancel_game_chat(std::uint64_t ticket) override;

  brain::Response& response() { return *response_; }

 private:
  std::unique_ptr<brain::Response> response_;
};

}  // namespace pimlet
