/*
 * Declares a final WorkerRuntime whose every override forwards to one Runtime held by value. The
 * constructor passes its configuration straight to that Runtime. runtime() also gives direct
 * access to it, outside the interface.
 */
#pragma once

// The worker's model work on the real runtime: loads through llama::Runtime and runs each request on
// its loaded session.

#include "brain/facade/worker_runtime.h"
#include "brain/runtime/runtime.h"

namespace pimlet::llama {

class LlamaWorkerRuntime final : public WorkerRuntime {
 public:
  // Throws the runtime's configuration errors.
  explicit LlamaWorkerRuntime(Runtime::Config config);

  void load() override;
  Session::Reply chat(const Session::Chat& chat, const Relay& relay) override;
  SessionTypingResult prefill_typing(std::string text, bool soft, std::function<bool()> cancelled,
                                     std::uint64_t settled, std::optional<Session::TurnContext> context) override;
  void reinstall(std::int32_t keep, const std::optional<std::string>& system_text) override;
  void reset(const std::optional<std::string>& system_text) override;
  ReviewResult review(std::string label, std::string body, std::uint32_t mode) override;
  PictureResult inspect_picture(std::span<const std::uint8_t> bytes) override;
  LeaseReply acquire(const std::string& lease, const std::string& game_prompt, const std::string& game) override;
  LeaseReply release(const std::string& lease) override;
  LeaseReply heartbeat(const std::string& lease) override;
  std::optional<Session::MemoryReport> check_memory() override;
  void idle(const std::function<bool()>& stop) override;
  void interrupt() override;
  void interrupt_background() override;
  void cancel_chat() override;
  bool loaded() override;
  std::string review_label() override;
  void cancel_review(std::string_view label) override;

  // The reference is valid for as long as this object lives, and calls through it bypass the
  // WorkerRuntime interface.
  Runtime& runtime() { return runtime_; }

 private:
  // Held by value, so it is built in the constructor and destroyed together with this object.
  Runtime runtime_;
};

}  // namespace pimlet::llama
