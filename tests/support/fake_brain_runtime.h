#pragma once

// A scripted stand-in for the model work under the brain worker: chats stream scripted pieces, every
// piece of work is logged in order, a hold gate keeps one piece of work running until the test lets it
// go, and a missing model or failing idle maintenance can be switched on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "brain/facade/worker_runtime.h"

namespace pimlet::test {

class FakeBrainRuntime : public llama::WorkerRuntime {
 public:
  enum class IdleFailure { none, standard, other };

  // --- script (set before the work runs) ---
  void set_pieces(std::vector<std::string> pieces);
  void set_withheld(bool withheld);
  void set_missing_model(bool missing);
  void fail_next_idle(IdleFailure failure);
  // What every "acquire" answers (by default a granted lease). A granted lease is held until its
  // release: its heartbeats answer 200, any other "game lease lost".
  void set_acquire_reply(LeaseReply reply);
  // The next piece of work stops at its start until release(); wait_held() returns once it is there.
  // hold() may be called while another piece is held: the next one is then held in turn.
  void hold();
  void wait_held();
  void release();

  // --- what happened ---
  std::vector<std::string> work_log();
  int load_attempts() const { return load_attempts_.load(); }
  int idle_runs() const { return idle_runs_.load(); }
  // Chats that have returned to the worker (their result may not be stored yet).
  void wait_chats_finished(int count);
  void wait_idle_runs(int count);
  int interrupts() const { return interrupts_.load(); }
  int background_interrupts() const { return background_interrupts_.load(); }
  int chat_cancels() const { return chat_cancels_.load(); }
  std::string last_cancelled_review();

  // --- WorkerRuntime ---
  void load() override;
  llama::Session::Reply chat(const llama::Session::Chat& chat, const Relay& relay) override;
  llama::SessionTypingResult prefill_typing(std::string text, bool soft, std::function<bool()> cancelled,
                                            std::uint64_t settled,
                                            std::optional<llama::Session::TurnContext> context) override;
  void reinstall(std::int32_t keep, const std::optional<std::string>& system_text) override;
  void reset(const std::optional<std::string>& system_text) override;
  llama::ReviewResult review(std::string label, std::string body, std::uint32_t mode) override;
  llama::PictureResult inspect_picture(std::span<const std::uint8_t> bytes) override;
  LeaseReply acquire(const std::string& lease, const std::string& game_prompt, const std::string& game) override;
  LeaseReply release(const std::string& lease) override;
  LeaseReply heartbeat(const std::string& lease) override;
  std::optional<llama::Session::MemoryReport> check_memory() override;
  void idle(const std::function<bool()>& stop) override;
  void interrupt() override { interrupts_.fetch_add(1); }
  void interrupt_background() override { background_interrupts_.fetch_add(1); }
  void cancel_chat() override;
  bool loaded() override { return loaded_.load(); }
  std::string review_label() override;
  void cancel_review(std::string_view label) override;

 private:
  void record(std::string entry);
  void pass_gate();

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::string> pieces_{"Hello", " there."};
  bool withheld_ = false;
  bool missing_ = false;
  IdleFailure idle_failure_ = IdleFailure::none;
  LeaseReply acquire_reply_;
  std::string lease_;
  bool hold_next_ = false;
  bool held_ = false;
  std::string cancelled_review_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<int> load_attempts_{0};
  std::atomic<int> idle_runs_{0};
  int chats_finished_ = 0;
  std::atomic<int> interrupts_{0};
  std::atomic<int> background_interrupts_{0};
  std::atomic<int> chat_cancels_{0};
};

}  // namespace pimlet::test
