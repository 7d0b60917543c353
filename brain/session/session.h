#pragma once

// The one object through which all model work of the brain runs once the model is loaded. It keeps the
// conversation as plain Gemma-framed prompt text and names every reusable part of it with a short key
// in the prefix cache, so that each request decodes only what no cached prefix already covers.
//
// Keys: "sys" the framed base; "tN" the prompt through history turn N; "t(N+1)base" a typing block;
// "t(N+1)typingS" a typing prefill; "t(N+1)p" a kept chat's prompt; "ephemeral" a chat not kept;
// "tNw" / "tNwh" the words-only history through turn N / without its last turn.
//
// Every operation holds the session lock for its whole run, on the brain worker thread. The flags and
// interrupt counters are atomics so that other threads can stop or outwait running work without it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/generation/generation.h"
#include "brain/model/prefix_cache.h"
#include "brain/sampling/gemma_tokenizer.h"
#include "brain/session/gemma_context.h"
#include "brain/session/session_records.h"
#include "brain/session/session_work_results.h"  // SessionTypingResult, ReviewResult

namespace pimlet {
class GemmaPolicy;
}

namespace pimlet::llama {

class LlamaTextModel;
class MtpDrafter;
class TextModel;

class Session {
 public:
  using Chat = SessionChat;
  using TurnContext = SessionTurnContext;
  using Event = SessionEvent;
  using Reply = SessionReply;
  using TypingResult = SessionTypingResult;
  // Receives every chat event with its text and the reply so far; false asks the chat to stop.
  using ChatCallback = std::function<bool(Event, std::string_view, const Reply&)>;
  using CancelCheck = std::function<bool()>;

  // The state block that opens a live user turn.
  struct StateBlock {
    std::string state;    // the state text placed whole, or empty
    std::string updates;  // an update section appended after it, or empty
    bool shed = false;    // the history was shed to words for this turn
    std::string reason;   // why the state could not be appended
  };

  // The session's context kept by the runtime across a model unload.
  struct Saved {
    std::string base_text;
    std::vector<HistoryTurn> turns;
    std::int32_t keep_turns = 24;
    std::int32_t slack_turns = 8;
    std::int32_t context_mode = 0;
    std::string key;  // the current key
    PrefixCache::Recipe key_entry;
    std::optional<PrefixCache::Recipe> system_entry;  // "sys", when the key is another one
    bool live = false;
  };

  struct MemoryReport {
    std::uint64_t limit_test_bytes = 0;  // model bytes the hard-limit test used
    std::uint64_t peak_model_bytes = 0;
    std::uint64_t model_bytes = 0;
    std::uint64_t cache_bytes = 0;
    std::uint64_t peak_total_bytes = 0;
    std::uint64_t entries = 0;
    std::uint64_t eviction_passes = 0;
    std::uint64_t memory_budget = 0;
    std::uint64_t hard_limit = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t dropped_keeping_typing = 0;
    std::uint64_t dropped_all = 0;
    std::uint64_t dropped_typing_blocks = 0;
    std::uint64_t dropped_after_chats = 0;
    bool over_limit = false;
  };

  static constexpr std::int32_t max_turn_limit = 1024;
  static constexpr std::size_t max_maintenance_text = 24000;  // code points
  static constexpr std::size_t max_game_text = 32000;         // code points, office game only
  static constexpr std::int32_t max_reply_tokens = 262144;
  static constexpr std::size_t max_suffix = 6500;       // code points the chat uses of a suffix
  static constexpr std::size_t max_human = 1000;        // code points the chat uses of the human text
  static constexpr std::size_t max_review_label = 160;  // code points
  static constexpr std::size_t max_cancelled_reviews = 64;

  // The model, drafter, policy and tokenizer stay owned by the caller. llama is the model seen as a
  // llama model (null for the fake one). Throws std::invalid_argument "Invalid session limits". The
  // base prompt is installed separately (install_base), once the memory figures are set.
  Session(TextModel& model, MtpDrafter* drafter, GemmaPolicy& policy, LlamaTextModel* llama, GemmaTokenizer tokenizer,
          std::vector<std::int32_t> end_tokens, std::string base_text, std::int32_t keep_turns,
          std::int32_t slack_turns, std::uint64_t memory_budget, std::uint64_t hard_limit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- framing and keys (callers of the first five hold the session lock) ---
  // Start plus history, named "sys" (no turns) or "tN". Prefix-cache failures leave it at once.
  void install_base(bool with_system, std::vector<HistoryTurn> turns);
  void pin_keys();
  void drop_key(std::string_view key);
  void clear_live();
  // Snapshot bytes held in host memory plus the model bytes.
  std::uint64_t memory_in_use();
  std::string frame_prompt(std::string_view prefix, std::string_view body, bool action) const;

  // --- requests of the worker; each takes the session lock itself ---
  // One chat turn: frames the user turn after the cached prompt, reuses the best cached prefix, streams
  // the reply through callback and commits the turn (or discards it). Throws std::invalid_argument
  // "Invalid chat options" before any change; other failures propagate after the clean-up.
  Reply chat(const Chat& request, const ChatCallback& callback);
  // Decodes the prompt the coming chat will start with while the user is still talking. Never waits for
  // the lock; prefix-cache failures come back as skipped results.
  TypingResult prefill_typing(std::string text, bool soft, const CancelCheck& cancelled, std::uint64_t settled,
                              std::optional<TurnContext> context);
  // A short pass that answers with one JSON object; never waits for the lock and gives way to the user.
  ReviewResult review(std::string label, std::string body, std::int32_t mode);
  // Any thread: refuses the label from now on and stops the running review that carries it.
  void cancel_review(std::string_view label);
  std::string review_label();
  std::optional<GenerationStats> last_chat_stats();

  // --- live history (session lock held) ---
  StateBlock render_state(std::string_view context);
  bool shed_history();
  bool amend_last_reply(std::string_view reference, double heard);
  void end_amend();

  // --- maintenance: each either completes or leaves the session as it was (model cleared) ---
  // Session lock held. Throws std::invalid_argument "Invalid maintenance system text" before any change.
  void reinstall(std::int32_t keep, bool with_system, const std::optional<std::string>& text);
  // These four take the session lock themselves; reset, install and restore interrupt first.
  void reset(const std::optional<std::string>& text);
  // Throws std::invalid_argument "Invalid conversation context" before any change.
  void install_context(GemmaContext context);
  Saved save_context();
  void restore_context(const Saved& saved);
  // Session lock held (the runtime and the chat take it).
  MemoryReport check_memory();
  // The context as the game lease reads it; takes the session lock.
  GemmaContext current_context();

  // --- across threads ---
  void interrupt();             // both counters: the user takes the model
  void interrupt_background();  // user activity: background work gives way
  void request_cancel() { cancel_.store(1); }
  bool cancel_requested() const { return cancel_.load(); }
  bool chat_running() const { return chat_.load(); }
  std::uint64_t foreground_interrupts() const { return foreground_interrupts_.load(); }
  std::uint64_t background_interrupts() const { return background_interrupts_.load(); }
  std::mutex& lock() { return lock_; }

  // --- set by the runtime while it loads ---
  void set_separator_variant(std::int32_t variant) { separator_variant_ = variant; }
  void set_model_bytes(std::uint64_t bytes) { model_bytes_ = bytes; }
  void set_memory_budget(std::uint64_t bytes) { memory_budget_ = bytes; }
  void set_hard_limit(std::uint64_t bytes) { hard_limit_ = bytes; }

  // --- read access ---
  const std::string& base_text() const { return base_text_; }
  const std::string& prompt_text() const { return prompt_text_; }
  const std::string& current_key() const { return current_key_; }
  const std::string& typing_key() const { return typing_key_; }
  const std::vector<HistoryTurn>& turns() const { return turns_; }
  std::uint64_t live_turn_count() const { return live_.turns; }
  std::uint64_t live_start_tokens() const { return live_.start_tokens; }
  const std::string& live_start_key() const { return live_.start_key; }
  const std::string& last_chat_key() const { return live_.chat_key; }
  const std::string& last_chat_prompt() const { return live_.chat_prompt; }
  const std::string& last_rendered_state() const { return live_.rendered_state; }
  const std::string& last_reply_reference() const { return live_.reply_reference; }
  bool amended() const { return live_.amended; }
  bool reframe() const { return live_.reframe; }
  std::int32_t keep_turns() const { return keep_turns_; }
  std::int32_t slack_turns() const { return slack_turns_; }
  std::int32_t context_mode() const { return context_mode_; }
  std::int32_t separator_variant() const { return separator_variant_; }
  std::uint64_t prefilled_tokens() const { return prefilled_tokens_; }
  std::uint64_t model_bytes() const { return model_bytes_; }
  std::uint64_t memory_budget() const { return memory_budget_; }
  std::uint64_t hard_limit() const { return hard_limit_; }
  const PrefixCache& cache() const { return cache_; }
  TextModel& model() { return model_; }

 private:
  friend class SessionTestAccess;

  // The live span: the turns added since the last full state block (their user turns carry one).
  struct LiveState {
    std::uint64_t turns = 0;         // live turns at the end of the history
    std::uint64_t start_tokens = 0;  // tokens of the entry at which the span starts
    bool amended = false;            // the last live reply was cut to what the user heard
    bool reframe = false;            // an amend re-frames the last turn from the text before it
    std::string start_key;
    std::string start_prompt;
    std::string context_words;    // the caller's context words of the last live turn
    std::string rendered_state;   // the last state text placed whole into a user turn
    std::string reply_reference;  // the caller's reference of the last live turn
    std::string live_reply;       // the last live reply as the history holds it
    std::string chat_key;         // prompt entry of the last live chat
    std::string chat_prompt;      // its framed prompt without the reply; after a shed, the text before it
  };

  // Everything a failed re-shaping puts back.
  struct Rollback {
    LiveState live;
    PrefixCache cache;
    std::string base_text, prompt_text, current_key, typing_key;
    std::vector<HistoryTurn> turns;
    std::uint64_t typing_sequence;
    std::int32_t keep_turns, slack_turns, context_mode;
  };
  Rollback take_rollback() const;
  void roll_back(Rollback& saved);

  std::string block_key() const;  // "t(N+1)base"

  // Pieces of the chat turn (session_chat.cpp).
  struct ChatRun;
  void prepare_chat_prompt(ChatRun& run);
  void recover_capacity(ChatRun& run);
  void generate_reply(ChatRun& run);
  void commit_chat(ChatRun& run);
  bool emit(ChatRun& run, Event event, std::string_view text);
  // Pieces of the typing prefill (session_typing.cpp).
  struct TypingRun;
  void prefill_typing_layers(TypingRun& run);
  void drop_typing_entries();
  // The review pass proper and its stop test (session_review.cpp).
  struct ReviewRun;
  ReviewResult run_review(ReviewRun& run);
  bool review_stopped(const ReviewRun& run);
  bool review_label_cancelled(std::string_view label);
  void erase_entry(std::string_view key);
  void add_prefilled(const PrefixCache::Result& result) { prefilled_tokens_ += result.decoded; }

  LiveState live_;
  std::uint64_t prefilled_tokens_ = 0;
  TextModel& model_;
  MtpDrafter* drafter_;
  GemmaPolicy& policy_;
  LlamaTextModel* llama_;
  std::uint64_t model_bytes_ = 0;
  std::uint64_t peak_total_ = 0;
  std::mutex stats_lock_;
  std::optional<GenerationStats> last_chat_stats_;  // guarded by stats_lock_
  std::int32_t separator_variant_ = 0;
  GemmaTokenizer tokenizer_;
  std::vector<std::int32_t> end_tokens_;
  PrefixCache cache_;
  std::string base_text_;
  std::string prompt_text_;
  std::string current_key_;
  std::string typing_key_;
  std::vector<HistoryTurn> turns_;
  std::int32_t keep_turns_;
  std::int32_t slack_turns_;
  std::uint64_t typing_sequence_ = 0;
  std::int32_t context_mode_ = 0;
  std::mutex lock_;
  std::atomic<std::uint8_t> chat_{0};
  std::atomic<bool> cancel_{false};  // handed to the generator as its stop flag
  std::atomic<std::uint64_t> foreground_interrupts_{0};
  std::mutex review_lock_;
  std::uint64_t memory_budget_;
  std::uint64_t hard_limit_;
  std::uint64_t peak_model_bytes_ = 0;
  std::uint64_t eviction_passes_ = 0;
  std::uint64_t dropped_keeping_typing_ = 0;
  std::uint64_t dropped_all_ = 0;
  std::uint64_t dropped_typing_blocks_ = 0;
  std::uint64_t dropped_after_chats_ = 0;
  std::atomic<std::uint64_t> background_interrupts_{0};
  std::deque<std::string> cancelled_review_labels_;  // guarded by review_lock_
  std::string running_review_label_;                 // guarded by review_lock_
};

}  // namespace pimlet::llama
