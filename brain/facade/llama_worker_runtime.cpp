/*
 * Maps each model-work call of the worker onto one Runtime, either on the runtime itself or on its
 * session. Most calls reach the session through session(). The review label and review cancel go
 * through with_loaded_session instead. reinstall interrupts the session before taking its lock and
 * clamps the kept-turn count before rebuilding. Chat cancellation and both interrupts go to the
 * runtime rather than to a session.
 */
#include "brain/facade/llama_worker_runtime.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace pimlet::llama {

LlamaWorkerRuntime::LlamaWorkerRuntime(Runtime::Config config) : runtime_(std::move(config)) {}

// session() is called only for its effect; the returned session is not kept.
void LlamaWorkerRuntime::load() { runtime_.session(); }

Session::Reply LlamaWorkerRuntime::chat(const Session::Chat& chat, const Relay& relay) {
  return runtime_.session().chat(chat, relay);
}

SessionTypingResult LlamaWorkerRuntime::prefill_typing(std::string text, bool soft, std::function<bool()> cancelled,
                                                       std::uint64_t settled,
                                                       std::optional<Session::TurnContext> context) {
  return runtime_.session().prefill_typing(std::move(text), soft, cancelled, settled, std::move(context));
}

void LlamaWorkerRuntime::reinstall(std::int32_t keep, const std::optional<std::string>& system_text) {
  Session& session = runtime_.session();
  // A running review or picture pass gives up before the history is rebuilt under it.
  session.interrupt();
  // The interrupt comes first, so a pass that is working under the session can be told to stop
  // before this call waits for the lock.
  std::lock_guard hold(session.lock());
  // keep is held to 0..keep_turns(): with keep_turns 8, a keep of -3 becomes 0 and a keep of 50
  // becomes 8.
  session.reinstall(std::clamp(keep, 0, session.keep_turns()), true, system_text);
}

void LlamaWorkerRuntime::reset(const std::optional<std::string>& system_text) { runtime_.session().reset(system_text); }

ReviewResult LlamaWorkerRuntime::review(std::string label, std::string body, std::uint32_t mode) {
  // mode is narrowed from unsigned to signed 32 bits for the session.
  return runtime_.session().review(std::move(label), std::move(body), static_cast<std::int32_t>(mode));
}

PictureResult LlamaWorkerRuntime::inspect_picture(std::span<const std::uint8_t> bytes) {
  return runtime_.inspect_picture(bytes);
}

LeaseReply LlamaWorkerRuntime::acquire(const std::string& lease, const std::string& game_prompt,
                                       const std::string& game) {
  return runtime_.acquire(lease, game_prompt, game);
}

LeaseReply LlamaWorkerRuntime::release(const std::string& lease) { return runtime_.release(lease); }

LeaseReply LlamaWorkerRuntime::heartbeat(const std::string& lease) { return runtime_.heartbeat(lease); }

std::optional<Session::MemoryReport> LlamaWorkerRuntime::check_memory() { return runtime_.check_memory(); }

void LlamaWorkerRuntime::idle(const std::function<bool()>& stop) { runtime_.idle(stop); }

void LlamaWorkerRuntime::interrupt() { runtime_.interrupt(); }

void LlamaWorkerRuntime::interrupt_background() { runtime_.interrupt_background(); }

void LlamaWorkerRuntime::cancel_chat() { runtime_.cancel(); }

bool LlamaWorkerRuntime::loaded() { return runtime_.loaded(); }

std::string LlamaWorkerRuntime::review_label() {
  std::string label;
  // label stays empty if the callback is not run.
  runtime_.with_loaded_session([&](Session& session) { label = session.review_label(); });
  return label;
}

void LlamaWorkerRuntime::cancel_review(std::string_view label) {
  // Like review_label, this reaches the session only through with_loaded_session.
  runtime_.with_loaded_session([&](Session& session) { session.cancel_review(label); });
}

}  // namespace pimlet::llama
