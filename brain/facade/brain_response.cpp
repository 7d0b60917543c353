/*
 * Converts between the facade's request and result types and the llama layer's types, and forwards
 * each Response operation to the llama::Response it owns or to that object's worker. A
 * process-wide registry maps each live handle's address to its llama::Response, so the static
 * set_wake can reach a worker from a bare pointer. Constructors add the entry only after impl_
 * exists, and the destructor removes it before destroying impl_. Results move from the worker to
 * the caller through the to_* converters, and each thrown error becomes a message string.
 */
#include "brain/facade/brain_response.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace pimlet::brain {

namespace {

// FNV-1a 64 over the pointer's eight bytes, least significant first.
struct AddressHash {
  // Feeds one byte per round into the FNV-1a step: XOR the byte in, multiply by the prime, then
  // shift the next byte down. Where size_t is narrower than 64 bits, the final cast keeps only the
  // low bits.
  std::size_t operator()(const Response* handle) const noexcept {
    auto value = reinterpret_cast<std::uint64_t>(handle);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < 8; ++i) {
      hash ^= value & 0xff;
      hash *= 0x100000001b3ull;
      value >>= 8;
    }
    return static_cast<std::size_t>(hash);
  }
};

// Handles by address, so that a wake callback can be set through a handle the caller only knows by
// pointer. The mutex guards the map alone.
struct Registry {
  std::mutex lock;
  // Holds one entry per live Response, keyed by that handle's address. Each value points at the
  // handle's impl_ without owning it, so it is valid only while the entry exists.
  std::unordered_map<const Response*, llama::Response*, AddressHash> handles;
};

// A function-local static is built once, thread-safely, on first use and lives until the program
// exits.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Moves the two strings out of the by-value reply and copies every scalar field.
Reply to_reply(llama::Session::Reply reply) {
  Reply out;
  out.text = std::move(reply.text);
  out.tokens = reply.tokens;
  out.end = reply.end;
  out.cancelled = reply.cancelled;
  out.withheld = reply.withheld;
  out.committed = reply.committed;
  out.from_typing = reply.from_typing;
  out.prefill = reply.prefill;
  out.prefill_tokens = reply.prefill_tokens;
  out.live_turns = reply.live_turns;
  out.live_tokens = reply.live_tokens;
  out.added_tokens = reply.added_tokens;
  out.rolled = reply.rolled;
  out.amended = reply.amended;
  out.state_reason = std::move(reply.state_reason);
  return out;
}

}  // namespace

// A present context is applied through set_context with its words, reference and weight; an absent
// one leaves the chat's own default in place.
llama::Session::Chat to_chat(ChatRequest request) {
  llama::Session::Chat chat;
  chat.line = std::move(request.line);
  chat.suffix = std::move(request.suffix);
  chat.human = std::move(request.human);
  chat.extra = std::move(request.extra);
  chat.temperature = request.temperature;
  chat.top_p = request.top_p;
  chat.max_tokens = request.max_tokens;
  chat.keep = request.keep;
  chat.no_live = request.no_live;
  chat.action = request.action;
  chat.require_action = request.require_action;
  chat.seed = request.seed;
  chat.reference = std::move(request.reference);
  if (request.context) {
    chat.set_context(std::move(request.context->words), std::move(request.context->reference), request.context->weight);
  }
  return chat;
}

// The reference and its heard fraction are folded into one value by llama::heard_of.
std::optional<llama::Session::TurnContext> to_turn_context(std::optional<TurnContext> context) {
  if (!context) return std::nullopt;
  return llama::Session::TurnContext{std::move(context->words),
                                     llama::heard_of(std::move(context->reference), context->weight)};
}

Result to_result(llama::Worker::ChatResult result) {
  Result out;
  out.ticket = result.ticket;
  out.outcome = result.status <= Result::cancelled ? result.status : Result::failed;
  out.reply = to_reply(std::move(result.reply));
  out.memory = std::move(result.memory);
  out.error = llama::error_message(result.error);
  out.memory_error = llama::error_message(result.memory_error);
  return out;
}

TaskResult to_task_result(llama::Worker::TaskResult result) {
  TaskResult out;
  out.ticket = result.ticket;
  switch (result.kind) {
    case llama::Task::kind_reinstall:
    case llama::Task::kind_reset:
    case llama::Task::kind_picture:
    case llama::Task::kind_control:
      out.kind = result.kind;
      break;
    default:
      out.kind = llama::Task::kind_review;
      break;
  }
  out.review = std::move(result.review);
  out.picture = std::move(result.picture);
  out.control = std::move(result.control);
  out.elapsed_ms = result.elapsed_ms;
  out.error = llama::error_message(result.error);
  return out;
}

Typing to_typing(llama::Worker::TypingResult result) {
  Typing out;
  out.ticket = result.ticket;
  out.typing = std::move(result.typing);
  out.elapsed_ms = result.elapsed_ms;
  out.error = llama::error_message(result.error);
  return out;
}

llama::Worker::ChatCallback adapt(ChatCallback callback) {
  if (!callback) return nullptr;
  return [callback = std::move(callback)](std::uint64_t ticket, llama::Session::Event event, std::string_view text,
                                          const llama::Session::Reply& reply) {
    // The view borrows reply.text without copying it, which is why it is only valid for the
    // duration of the callback. The callback's bool goes back to the worker unchanged.
    const ReplyView view{reply.text, reply.tokens, reply.cancelled, reply.withheld, reply.committed, reply.from_typing};
    return callback(ticket, static_cast<Event>(event), text, view);
  };
}

Response::Response(llama::RuntimeConfig config, SpeechChunkLimits limits)
    : impl_(std::make_unique<llama::Response>(std::move(config), limits)) {
  // Registration comes after impl_ is built, so the map never holds a null pointer; if
  // construction throws, nothing is registered.
  register_handle();
}

Response::Response(std::unique_ptr<llama::WorkerRuntime> runtime, SpeechChunkLimits limits)
    : impl_(std::make_unique<llama::Response>(std::move(runtime), limits)) {
  register_handle();
}

void Response::register_handle() {
  Registry& handles = registry();
  std::lock_guard lock(handles.lock);
  // operator[] overwrites any entry left at the same address rather than adding a second one.
  handles.handles[this] = impl_.get();
}

Response::~Response() {
  {
    Registry& handles = registry();
    std::lock_guard lock(handles.lock);
    // The entry is erased under the lock before impl_ is destroyed. A set_wake already holding the
    // lock finishes first, and any later one no longer finds this handle.
    handles.handles.erase(this);
  }
  // Resetting here shuts the worker down inside the destructor body, after the handle has been
  // unregistered.
  impl_.reset();
}

Started Response::start(ResponseRequest request, ChatRequest chat) {
  llama::Response::Started started = impl_->start(std::move(request), to_chat(std::move(chat)));
  return Started{started.ticket, started.stream, std::move(started.events), llama::error_message(started.error)};
}

Polled Response::poll(std::u16string_view view) {
  llama::Response::Polled polled = impl_->poll(view);
  Polled out;
  out.first_output_ms = polled.first_output_ms;
  out.has_first_output = polled.has_first_output;
  out.events = std::move(polled.events);
  // A finished chat is present only when the poll produced one; otherwise result stays empty.
  if (polled.chat) out.result = to_result(std::move(*polled.chat));
  out.error = llama::error_message(polled.error);
  return out;
}

std::vector<ResponseItem> Response::abort() { return impl_->abort(); }

std::uint64_t Response::typing(std::string text, bool soft, std::optional<TurnContext> context) {
  // Typing goes straight to the worker rather than through impl_'s task queue.
  return impl_->worker().submit_typing(std::move(text), soft, to_turn_context(std::move(context)));
}

std::uint64_t Response::reinstall(std::int32_t keep, std::optional<std::string> system_text) {
  llama::Task task;
  task.kind = llama::Task::kind_reinstall;
  task.keep = keep;
  task.body = std::move(system_text);
  // The ticket that submit_task returns is what the caller later matches in take_task_result.
  return impl_->submit_task(std::move(task));
}

std::uint64_t Response::reset(std::optional<std::string> system_text) {
  llama::Task task;
  task.kind = llama::Task::kind_reset;
  task.body = std::move(system_text);
  return impl_->submit_task(std::move(task));
}

std::uint64_t Response::review(std::string label, std::string body, std::int64_t mode) {
  return impl_->submit_task(llama::Task::review(std::move(label), std::move(body), mode));
}

std::uint64_t Response::inspect_picture(std::vector<std::uint8_t> bytes) {
  llama::Task task;
  task.kind = llama::Task::kind_picture;
  task.picture = std::move(bytes);
  return impl_->submit_task(std::move(task));
}

std::uint64_t Response::acquire_game(std::string lease, std::string game_prompt, std::string game) {
  return impl_->submit_task(
      llama::Task::make_control("acquire", std::move(lease), std::move(game_prompt), std::move(game)));
}

std::optional<TaskResult> Response::take_task_result() {
  std::optional<llama::Worker::TaskResult> result = impl_->worker().take_task_result();
  if (!result) return std::nullopt;
  return to_task_result(std::move(*result));
}

std::optional<Typing> Response::take_typing() {
  std::optional<llama::Worker::TypingResult> result = impl_->worker().take_typing();
  if (!result) return std::nullopt;
  return to_typing(std::move(*result));
}

bool Response::loaded() { return impl_->worker().loaded(); }

std::uint64_t Response::chat(ChatRequest request, ChatCallback callback) {
  llama::Worker::ChatCallback adapted = adapt(std::move(callback));
  llama::Session::Chat chat = to_chat(std::move(request));
  // The jar reply holds the worker's one chat slot.
  if (impl_->active()) return 0;
  return impl_->worker().submit_chat(std::move(chat), std::move(adapted));
}

void Response::set_wake(const Response* handle, std::function<void()> wake) {
  Registry& handles = registry();
  std::lock_guard lock(handles.lock);
  const auto found = handles.handles.find(handle);
  // The lock stays held across the worker call below, so the handle cannot be destroyed while its
  // wake callback is being replaced.
  if (found == handles.handles.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  found->second->worker().set_wake(std::move(wake));
}

}  // namespace pimlet::brain
