/*
 * Scripts a brain runtime for tests. Each operation appends a text entry to a work log, can be
 * paused at a one-shot gate, and returns canned results set beforehand. Every setting, the log and
 * the gate share lock_, and changed_ wakes the waiters on held_, idle runs and finished chats. A
 * test calls hold(), starts an operation on another thread, waits in wait_held(), inspects state
 * and then calls release().
 */
#include "tests/support/fake_brain_runtime.h"

#include <stdexcept>
#include <utility>

namespace pimlet::test {

void FakeBrainRuntime::set_pieces(std::vector<std::string> pieces) {
  std::lock_guard lock(lock_);
  pieces_ = std::move(pieces);
}

void FakeBrainRuntime::set_withheld(bool withheld) {
  std::lock_guard lock(lock_);
  withheld_ = withheld;
}

void FakeBrainRuntime::set_missing_model(bool missing) {
  std::lock_guard lock(lock_);
  missing_ = missing;
}

void FakeBrainRuntime::fail_next_idle(IdleFailure failure) {
  std::lock_guard lock(lock_);
  idle_failure_ = failure;
}

void FakeBrainRuntime::set_acquire_reply(LeaseReply reply) {
  std::lock_guard lock(lock_);
  acquire_reply_ = std::move(reply);
}

void FakeBrainRuntime::hold() {
  std::lock_guard lock(lock_);
  hold_next_ = true;
}

void FakeBrainRuntime::wait_held() {
  std::unique_lock lock(lock_);
  // Returns once an operation has reached the gate armed by hold() and is paused there.
  changed_.wait(lock, [this] { return held_; });
}

void FakeBrainRuntime::release() {
  std::lock_guard lock(lock_);
  held_ = false;
  changed_.notify_all();
}

// Only the first operation after hold() pauses, because hold_next_ is cleared here and later calls
// pass straight through.
void FakeBrainRuntime::pass_gate() {
  std::unique_lock lock(lock_);
  if (!hold_next_) return;
  hold_next_ = false;
  held_ = true;
  changed_.notify_all();
  // The paused caller waits here, releasing lock_ while it waits, until release() sets held_ back
  // to false.
  changed_.wait(lock, [this] { return !held_; });
}

void FakeBrainRuntime::record(std::string entry) {
  std::lock_guard lock(lock_);
  log_.push_back(std::move(entry));
}

std::vector<std::string> FakeBrainRuntime::work_log() {
  std::lock_guard lock(lock_);
  return log_;
}

void FakeBrainRuntime::wait_idle_runs(int count) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return idle_runs_.load() >= count; });
}

void FakeBrainRuntime::wait_chats_finished(int count) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return chats_finished_ >= count; });
}

std::string FakeBrainRuntime::last_cancelled_review() {
  std::lock_guard lock(lock_);
  return cancelled_review_;
}

void FakeBrainRuntime::load() {
  // The attempt is counted before the missing check, so failed loads count too.
  load_attempts_.fetch_add(1);
  std::lock_guard lock(lock_);
  if (missing_) throw std::invalid_argument("Gemma model directory not found: fake-missing");
  loaded_.store(true);
}

llama::Session::Reply FakeBrainRuntime::chat(const llama::Session::Chat& chat, const Relay& relay) {
  // Clears a cancel left over from an earlier chat; the entry is recorded before the gate, so a
  // paused chat already shows in work_log().
  cancel_.store(false);
  record("chat:" + chat.line);
  pass_gate();
  std::vector<std::string> pieces;
  bool withheld = false;
  {
    // Settings are copied under the lock, so relay callbacks run with lock_ not held.
    std::lock_guard lock(lock_);
    pieces = pieces_;
    withheld = withheld_;
  }
  llama::Session::Reply reply;
  // Like the session: a receiver that answers false stops the generation at its next step.
  auto emit = [&](llama::Session::Event event, std::string_view text) {
    if (!relay(event, text, reply)) cancel_.store(true);
  };
  emit(llama::Session::Event::started, {});
  // With pieces {"a","b","c"} and a relay that answers false on "b", the loop breaks before "c",
  // giving text "ab", 2 tokens and cancelled true.
  for (const std::string& piece : pieces) {
    if (cancel_.load()) break;
    reply.text += piece;
    ++reply.tokens;
    emit(llama::Session::Event::text, piece);
  }
  reply.cancelled = cancel_.load();
  // A cancelled reply is never marked withheld, and the done event is sent either way.
  reply.withheld = !reply.cancelled && withheld;
  emit(llama::Session::Event::done, {});
  std::lock_guard lock(lock_);
  ++chats_finished_;
  changed_.notify_all();
  return reply;
}

llama::SessionTypingResult FakeBrainRuntime::prefill_typing(std::string text, bool soft,
                                                            std::function<bool()> cancelled, std::uint64_t,
                                                            std::optional<llama::Session::TurnContext> context) {
  // Context words "hi", text "yo" and soft give "typing:hi|yo:soft".
  record("typing:" + (context ? context->words + "|" : std::string()) + text + (soft ? ":soft" : ":firm"));
  pass_gate();
  llama::SessionTypingResult result;
  // Cancellation is checked after the gate, so a test can cancel while the call is paused.
  if (cancelled()) {
    result.skipped = true;
    result.reason = "prefill cancelled";
  } else {
    result.key = "t1typing1";
    result.how = "extend";
  }
  return result;
}

void FakeBrainRuntime::reinstall(std::int32_t keep, const std::optional<std::string>&) {
  record("reinstall:" + std::to_string(keep));
  pass_gate();
}

void FakeBrainRuntime::reset(const std::optional<std::string>&) {
  record("reset");
  pass_gate();
}

llama::ReviewResult FakeBrainRuntime::review(std::string label, std::string body, std::uint32_t mode) {
  record("review:" + label + ":" + std::to_string(mode));
  pass_gate();
  llama::ReviewResult result;
  result.text = std::move(body);
  return result;
}

llama::PictureResult FakeBrainRuntime::inspect_picture(std::span<const std::uint8_t> bytes) {
  record("picture:" + std::to_string(bytes.size()));
  pass_gate();
  llama::PictureResult result;
  result.summary = "a ball";
  return result;
}

LeaseReply FakeBrainRuntime::acquire(const std::string& lease, const std::string&, const std::string& game) {
  record("acquire:" + lease + ":" + game);
  pass_gate();
  std::lock_guard lock(lock_);
  // The lease is kept only when the scripted status is 200, and that is what heartbeat then
  // accepts.
  if (acquire_reply_.status == 200) lease_ = lease;
  return acquire_reply_;
}

LeaseReply FakeBrainRuntime::release(const std::string& lease) {
  record("release:" + lease);
  pass_gate();
  std::lock_guard lock(lock_);
  // Releasing a lease other than the held one leaves the held lease in place.
  if (lease == lease_) lease_.clear();
  return {};
}

LeaseReply FakeBrainRuntime::heartbeat(const std::string& lease) {
  record("heartbeat:" + lease);
  pass_gate();
  std::lock_guard lock(lock_);
  // Returns the default reply only for the held lease; any other lease, or none held, gets 409.
  if (!lease_.empty() && lease == lease_) return {};
  return {409, "game lease lost"};
}

std::optional<llama::Session::MemoryReport> FakeBrainRuntime::check_memory() {
  // Gives no report until load() has succeeded.
  if (!loaded_.load()) return std::nullopt;
  return llama::Session::MemoryReport{};
}

void FakeBrainRuntime::idle(const std::function<bool()>&) {
  IdleFailure failure = IdleFailure::none;
  {
    std::lock_guard lock(lock_);
    idle_runs_.fetch_add(1);
    // A failure armed by fail_next_idle applies to one idle run only; `other` throws an int, which
    // is not a std::exception.
    failure = std::exchange(idle_failure_, IdleFailure::none);
    changed_.notify_all();
  }
  if (failure == IdleFailure::standard) throw std::runtime_error("snapshot store broke");
  if (failure == IdleFailure::other) throw 42;
}

void FakeBrainRuntime::cancel_chat() {
  chat_cancels_.fetch_add(1);
  // Before load() only the attempt is counted and no chat is cancelled.
  if (loaded_.load()) cancel_.store(true);
}

std::string FakeBrainRuntime::review_label() { return {}; }

void FakeBrainRuntime::cancel_review(std::string_view label) {
  std::lock_guard lock(lock_);
  cancelled_review_ = std::string(label);
}

}  // namespace pimlet::test
