#pragma once

// The model work that the brain worker orders, as the worker sees it. The worker owns one and calls the
// work operations on its own thread, one at a time; the interrupts and queries come from any thread.
// LlamaWorkerRuntime drives the real runtime and session; tests give the worker a scripted one.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brain/facade/worker_results.h"

namespace pimlet::llama {

class WorkerRuntime {
 public:
  // Called for every event of a running chat; false asks the chat to stop.
  using Relay = std::function<bool(Session::Event, std::string_view, const Session::Reply&)>;

  virtual ~WorkerRuntime() = default;

  // --- worker thread ---
  // Loads the model when nothing is loaded; a failure leaves nothing loaded and the next call tries again.
  virtual void load() = 0;
  virtual Session::Reply chat(const Session::Chat& chat, const Relay& relay) = 0;
  virtual SessionTypingResult prefill_typing(std::string text, bool soft, std::function<bool()> cancelled,
                                             std::uint64_t settled, std::optional<Session::TurnContext> context) = 0;
  // Keeps `keep` history turns, clamped to 0..the session's kept-turns count.
  virtual void reinstall(std::int32_t keep, const std::optional<std::string>& system_text) = 0;
  virtual void reset(const std::optional<std::string>& system_text) = 0;
  virtual ReviewResult review(std::string label, std::string body, std::uint32_t mode) = 0;
  virtual PictureResult inspect_picture(std::span<const std::uint8_t> bytes) = 0;
  virtual LeaseReply acquire(const std::string& lease, const std::string& game_prompt, const std::string& game) = 0;
  virtual LeaseReply release(const std::string& lease) = 0;
  virtual LeaseReply heartbeat(const std::string& lease) = 0;
  // The post-chat memory report; none without a loaded model.
  virtual std::optional<Session::MemoryReport> check_memory() = 0;
  // Idle snapshot maintenance; stops as soon as `stop` answers true. Never loads.
  virtual void idle(const std::function<bool()>& stop) = 0;

  // --- any thread ---
  virtual void interrupt() = 0;             // running background work gives way to the user
  virtual void interrupt_background() = 0;  // user activity
  virtual void cancel_chat() = 0;           // interrupts and cancels the running chat, if a model is loaded
  virtual bool loaded() = 0;
  virtual std::string review_label() = 0;
  virtual void cancel_review(std::string_view label) = 0;
};

}  // namespace pimlet::llama
