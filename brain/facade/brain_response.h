#pragma once

// The handle through which the rest of the system uses the language model. The conversation owns one
// and drives the jar replies through it; the game host and runtimes use the same handle for game chats,
// typing prefills, tasks and the game lease. Every operation returns at once: work is queued under a
// ticket and collected later by polling, prompted by the wake callback.
//
// All operations are meant for the owner's thread. A game chat's callback and the wake callback run
// on the worker thread and must not block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/facade/llama_response.h"

namespace pimlet::brain {

// The optional context of a chat or typing prefill.
struct TurnContext {
  std::string words;      // the user's words
  std::string reference;  // the previous reply the user heard (may be empty)
  double weight = 1.0;    // fraction of that reply heard
};

struct ChatRequest {
  std::string line;
  std::string suffix;
  std::string human;
  std::string extra;
  std::optional<TurnContext> context;
  std::string reference;  // the caller's reference for this reply
  double temperature = 0.7;
  double top_p = 0.95;
  std::int32_t max_tokens = 160;
  bool keep = true;
  bool no_live = false;
  bool action = false;
  bool require_action = false;
  std::optional<std::uint64_t> seed;
};

// The events of a game chat, with the values of the session's events.
enum class Event : std::uint32_t { started = 0, text = 1, done = 2, committed = 3, reinstalled = 4 };

// The reply while a game chat streams; valid only during the callback.
struct ReplyView {
  std::string_view text;
  std::uint64_t tokens = 0;
  bool cancelled = false;
  bool withheld = false;
  bool committed = false;
  bool from_typing = false;
};

// An owned copy of a finished reply.
struct Reply {
  std::string text;
  std::uint64_t tokens = 0;
  std::uint64_t end = 0;
  bool cancelled = false;
  bool withheld = false;
  bool committed = false;
  bool from_typing = false;
  std::pair<std::uint64_t, std::uint64_t> prefill{0, 0};
  std::uint64_t prefill_tokens = 0;
  std::uint64_t live_turns = 0;
  std::uint64_t live_tokens = 0;
  std::uint64_t added_tokens = 0;
  bool rolled = false;
  bool amended = false;
  std::string state_reason;
};

// A finished chat.
struct Result {
  static constexpr std::uint32_t completed = 0;
  static constexpr std::uint32_t cancelled = 1;
  static constexpr std::uint32_t failed = 2;

  std::uint64_t ticket = 0;
  std::uint32_t outcome = completed;
  Reply reply;
  std::optional<llama::Session::MemoryReport> memory;
  std::string error;  // "unknown error" when the thrown value was no standard exception
  std::string memory_error;
};

struct Typing {
  std::uint64_t ticket = 0;
  llama::SessionTypingResult typing;  // skipped and its reason first
  double elapsed_ms = 0;
  std::string error;
};

struct TaskResult {
  std::uint64_t ticket = 0;
  std::uint32_t kind = 0;  // 0 reinstall, 1 reset, 2 review, 3 picture, 4 control
  llama::ReviewResult review;
  llama::PictureResult picture;
  LeaseReply control;
  double elapsed_ms = 0;
  std::string error;
};

struct Started {
  std::uint64_t ticket = 0;  // 0 when nothing started
  std::uint64_t stream = 0;  // the reply pipeline's request id
  std::vector<ResponseItem> events;
  std::string error;
};

struct Polled {
  double first_output_ms = 0;
  bool has_first_output = false;
  std::vector<ResponseItem> events;
  std::optional<Result> result;
  std::string error;
};

using ChatCallback = std::function<bool(std::uint64_t, Event, std::string_view, const ReplyView&)>;

llama::Session::Chat to_chat(ChatRequest request);
std::optional<llama::Session::TurnContext> to_turn_context(std::optional<TurnContext> context);
// Worker statuses 0 and 1 are kept; any other becomes 2 (failed).
Result to_result(llama::Worker::ChatResult result);
// Kinds 0, 1, 3 and 4 are kept; any other kind reads 2 (review).
TaskResult to_task_result(llama::Worker::TaskResult result);
Typing to_typing(llama::Worker::TypingResult result);
// The worker's chat callback for a game chat's callback; an empty one stays empty.
llama::Worker::ChatCallback adapt(ChatCallback callback);

class Response {
 public:
  static constexpr SpeechChunkLimits chunk_limits{170, 9, 4};

  // Registers the handle by its address. Throws the configuration errors of the worker.
  explicit Response(llama::RuntimeConfig config, SpeechChunkLimits limits = chunk_limits);
  // Over other model work (the tests' scripted runtime).
  explicit Response(std::unique_ptr<llama::WorkerRuntime> runtime, SpeechChunkLimits limits = chunk_limits);
  // Unregisters, then closes the worker and joins its thread; results not taken are lost.
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Started start(ResponseRequest request, ChatRequest chat);
  Polled poll(std::u16string_view view);
  std::vector<ResponseItem> abort();
  // 0 when refused.
  std::uint64_t typing(std::string text, bool soft, std::optional<TurnContext> context);
  std::uint64_t reinstall(std::int32_t keep, std::optional<std::string> system_text);
  std::uint64_t reset(std::optional<std::string> system_text);
  // A mode other than 1..4 reviews in mode 0.
  std::uint64_t review(std::string label, std::string body, std::int64_t mode);
  std::uint64_t inspect_picture(std::vector<std::uint8_t> bytes);
  std::uint64_t acquire_game(std::string lease, std::string game_prompt, std::string game);
  std::optional<TaskResult> take_task_result();
  std::optional<Typing> take_typing();
  bool loaded();
  // A game chat: refused (0) while a jar reply is active, so its callback is then never called.
  std::uint64_t chat(ChatRequest request, ChatCallback callback);

  // Replaces the worker's wake callback of a registered handle (an empty one removes it). Throws
  // std::out_of_range "invalid unordered_map<K, T> key" for a handle that is not registered.
  static void set_wake(const Response* handle, std::function<void()> wake);

  llama::Response& implementation() { return *impl_; }

 private:
  void register_handle();

  std::unique_ptr<llama::Response> impl_;
};

}  // namespace pimlet::brain
