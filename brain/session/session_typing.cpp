/*
 * Prefills the model while a caller's text is still arriving, so the coming chat can start from a
 * cached prefix. prefill_typing builds two texts. full is the whole prompt so far and block is its
 * settled part. They come either from a rendered state block, when a turn context is given and
 * context_mode_ is 0, or from the cleaned text cut at the settled offset or after the last "HUMAN"
 * label. If the current typing entry already holds full, it is reused. Otherwise
 * prefill_typing_layers caches block under block_key() and full under a fresh typing key that
 * typing_key_ then names. A prefill needs no chat in progress and a model lock taken without
 * waiting.
 */
#include "brain/session/session.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "brain/model/text_model.h"
#include "brain/runtime/runtime_log.h"
#include "brain/session/outside_text.h"
#include "brain/session/prefill_dump.h"
#include "brain/session/prompt_framing.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {
namespace {

// The settled part of a caller's text ends with the last "HUMAN" label: what follows it is still
// being heard and may change.
constexpr std::string_view human_label = "HUMAN";

// Builds the result's how field. For example, the steps "block" and then "words" give
// "block+words".
void add_step(std::string& how, std::string_view step) {
  if (!how.empty()) how += '+';
  how += step;
}

using platform::ms_since;

}  // namespace

// Holds a reference to the caller's check, so a run must not outlive the CancelCheck it was built
// from.
struct Session::TypingRun {
  explicit TypingRun(const CancelCheck& check) : cancelled(check) {}

  const CancelCheck& cancelled;
  std::string full;   // the prompt the coming chat starts with
  std::string block;  // its settled part: the cached prompt, the user opener and what will not change
  TypingResult result;
};

// An empty key is skipped; each successful erase is counted in dropped_typing_blocks_.
void Session::drop_typing_entries() {
  for (const std::string& key : {block_key(), typing_key_})
    if (!key.empty() && cache_.erase(key)) ++dropped_typing_blocks_;
  typing_key_.clear();
}

Session::TypingResult Session::prefill_typing(std::string text, bool soft, const CancelCheck& cancelled,
                                              std::uint64_t settled, std::optional<TurnContext> context) {
  const auto begin = std::chrono::steady_clock::now();
  TypingRun run{cancelled};
  TypingResult& result = run.result;
  const auto skipped = [&](std::string reason) {
    result.skipped = true;
    result.reason = std::move(reason);
    return std::move(result);
  };

  // The check may be empty, in which case it is never called.
  if (cancelled && cancelled()) return skipped("prefill cancelled");
  if (chat_.load() != 0) return skipped("chat in progress");
  // A soft prefill only tries the lock. A hard one calls interrupt() first.
  if (!soft) interrupt();
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return skipped("model busy");

  text = trim_tail(text);
  // Text that cleans to nothing is skipped with an empty reason.
  if (clean_outside_text(text).empty()) return skipped({});

  // The count before the amend and the shed, used to report how many tokens those steps decoded.
  const std::uint64_t prefilled_before = prefilled_tokens_;
  const std::string opener(plain_user_open);
  try {
    if (context && context_mode_ == 0) {
      if (context->heard) result.amended = amend_last_reply(context->heard->reference, context->heard->weight);
      StateBlock state = render_state(context->words);
      result.shed = state.shed;
      result.state_reason = std::move(state.reason);
      // Cleaned exactly as the chat cleans its body, so the chat finds this text as its prefix.
      run.block = prompt_text_ + opener + drop_special_text(state.state);
      run.full = run.block + drop_special_text(state.updates) + clean_outside_text(text);
    } else {
      // The context words are prepended before cleaning, so settled counts bytes of the cleaned,
      // combined text.
      if (context) text = context->words + text;
      text = clean_outside_text(text);
      std::size_t settle = settled;
      // An offset past the end falls back to the label. For "HUMAN hi" the settle point is 5, so
      // block ends at "HUMAN" and " hi" goes only into full. With no label the whole text counts
      // as settled.
      if (settle > text.size()) {
        const std::size_t at = text.rfind(human_label);
        settle = at == std::string::npos || text.size() < human_label.size() ? text.size() : at + human_label.size();
      }
      run.full = prompt_text_ + opener + text;
      run.block = prompt_text_ + opener + text.substr(0, settle);
    }
  } catch (const std::exception& e) {
    // The model is cleared and the partial token count is still reported with the skip.
    model_.clear();  // an amend or shed may have stopped half way through a decode
    result.live_turns = live_.turns;
    result.early_tokens = prefilled_tokens_ - prefilled_before;
    check_memory();
    return skipped(e.what());
  }
  // Swapping with an empty string frees the text's memory before the long prefill.
  std::string().swap(text);

  result.live_turns = live_.turns;
  result.early_tokens = prefilled_tokens_ - prefilled_before;
  if (prefill_dump_dir()) {
    const std::uint64_t live_tokens = live_.turns != 0 ? cache_.length(current_key_) - live_.start_tokens : 0;
    write_prefill_dump(std::string_view(run.full).substr(prompt_text_.size()), run.block.size() - prompt_text_.size(),
                       live_.turns, live_tokens);
  }

  // The current typing entry already holds exactly this text, so it is touched and reported as
  // cached with nothing decoded.
  if (!typing_key_.empty() && cache_.has_text(typing_key_, run.full)) {
    cache_.touch(typing_key_);
    result.reused = true;
    result.key = typing_key_;
    result.how = "cached";
    result.entry_tokens = result.reused_tokens = cache_.length(typing_key_);
    result.decoded_tokens = 0;
    check_memory();
    return std::move(result);
  }

  try {
    prefill_typing_layers(run);
  } catch (const PrefixCache::Cancelled&) {
    model_.clear();
    result.skipped = true;
    result.reason = "prefill cancelled";
  } catch (const std::invalid_argument& e) {
    model_.clear();
    drop_typing_entries();
    result.skipped = true;
    result.reason = e.what();
  } catch (...) {
    model_.clear();
    throw;
  }

  check_memory();
  char line[512];
  std::snprintf(line, sizeof line, "[llama] typing %s how=%s restore=%.2fms prefill=%zutok/%.1fms reused=%zu%s%s",
                result.key.empty() ? "-" : result.key.c_str(), result.how.c_str(), cache_.last_restore_ms(),
                static_cast<std::size_t>(result.decoded_tokens), ms_since(begin),
                static_cast<std::size_t>(result.reused_tokens), result.skipped ? " skipped=" : "",
                result.skipped ? result.reason.c_str() : "");
  log_line(line);
  return std::move(result);
}

// The block first (reused when it is already cached), then the whole text on top of the previous
// typing entry when it still leads to it, else on top of the block.
void Session::prefill_typing_layers(TypingRun& run) {
  TypingResult& result = run.result;
  const std::string block_name = block_key();
  // Reuse needs the block entry to hold exactly run.block.
  const bool block_reused = cache_.has_text(block_name, run.block);
  std::uint64_t block_decoded = 0;
  if (!block_reused) {
    // A changed block drops both entries before the new block is prefilled on top of current_key_.
    drop_typing_entries();
    const PrefixCache::Result block = cache_.prefill(block_name, run.block, current_key_, false, {}, run.cancelled);
    add_prefilled(block);
    block_decoded = block.decoded;
    result.key = block_name;
    add_step(result.how, "block");
    result.entry_tokens = block.prefix;
    result.reused_tokens = block.reused;
    result.decoded_tokens = block.decoded;
  }

  // Nothing beyond the settled part. If the block was reused, the result reports it as cached.
  if (run.full == run.block) {
    if (block_reused) {
      result.reused = true;
      result.key = block_name;
      result.how = "cached";
      result.entry_tokens = cache_.length(block_name);
      result.reused_tokens = 0;
      result.decoded_tokens = 0;
    }
    return;
  }

  // The previous typing entry is used only if the cache still holds it.
  const std::string previous = !typing_key_.empty() && cache_.contains(typing_key_) ? typing_key_ : std::string();
  ++typing_sequence_;
  // For example, with 3 turns and sequence 7 the key is "t4typing7".
  const std::string key = "t" + std::to_string(turns_.size() + 1) + "typing" + std::to_string(typing_sequence_);
  std::optional<PrefixCache::Result> typed;
  // Extending is tried only when the previous entry's text is covered by full.
  if (!previous.empty() && cache_.covers(previous, run.full)) {
    try {
      typed = cache_.prefill(key, run.full, previous, true, {}, run.cancelled);
      add_step(result.how, "extend");
    } catch (const std::invalid_argument&) {
      // The longer text tokenizes differently across the old end: start again from the block.
    }
  }
  if (!typed) {
    // The previous entry is erased and counted before full is decoded again on top of the block.
    if (!previous.empty() && cache_.erase(previous)) ++dropped_typing_blocks_;
    typed = cache_.prefill(key, run.full, block_name, false, {}, run.cancelled);
    add_step(result.how, "words");
  }
  add_prefilled(*typed);
  result.entry_tokens = typed->prefix;
  result.reused_tokens = typed->reused;
  // Includes the tokens the block decoded in this call.
  result.decoded_tokens = typed->decoded + block_decoded;
  result.key = key;
  typing_key_ = key;
}

}  // namespace pimlet::llama
