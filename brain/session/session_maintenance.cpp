/*
 * Wraps each operation that rebuilds the prompt in a saved snapshot: on any exception the model is
 * cleared, the snapshot is put back and the exception is rethrown. reinstall and reset keep the
 * newest turns, install_context replaces the base text and the turns, and save_context with
 * restore_context carries cache recipes so a context can be rebuilt. check_memory measures the
 * model and prunes cache entries in stages. reset, install_context, save_context, restore_context
 * and current_context take lock_; reinstall and check_memory do not take it themselves.
 */
#include "brain/session/session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "brain/model/text_model.h"
#include "brain/session/prompt_framing.h"

namespace pimlet::llama {

Session::Rollback Session::take_rollback() const {
  return Rollback{live_,  cache_,           base_text_,  prompt_text_, current_key_, typing_key_,
                  turns_, typing_sequence_, keep_turns_, slack_turns_, context_mode_};
}

// Swaps the cache, so afterwards the saved record holds the cache that was abandoned. The record
// is spent by this call.
void Session::roll_back(Rollback& saved) {
  live_ = std::move(saved.live);
  cache_.swap(saved.cache);
  base_text_ = std::move(saved.base_text);
  prompt_text_ = std::move(saved.prompt_text);
  current_key_ = std::move(saved.current_key);
  typing_key_ = std::move(saved.typing_key);
  turns_ = std::move(saved.turns);
  typing_sequence_ = saved.typing_sequence;
  keep_turns_ = saved.keep_turns;
  slack_turns_ = saved.slack_turns;
  context_mode_ = saved.context_mode;
}

// Text longer than max_maintenance_text code points is rejected before any state changes. With 10
// turns, a keep of 3 keeps turns 7 to 9; a negative keep keeps none, and a keep above 10 keeps all
// of them.
void Session::reinstall(std::int32_t keep, bool with_system, const std::optional<std::string>& text) {
  if (text && count_code_points(*text) > max_maintenance_text)
    throw std::invalid_argument("Invalid maintenance system text");
  Rollback saved = take_rollback();
  try {
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int32_t>(keep, 0)), turns_.size());
    std::vector<HistoryTurn> kept(turns_.end() - static_cast<std::ptrdiff_t>(count), turns_.end());

    // An unchanged or absent text erases every entry except "sys" when the system prompt stays. A
    // new text clears the whole cache.
    if (!text || *text == base_text_) {
      for (const std::string& key : cache_.keys())
        if (!with_system || key != "sys") cache_.erase(key);
    } else {
      base_text_ = *text;
      cache_.clear();
    }
    // Each capacity failure drops the oldest kept turn and tries again, and once no turns are left
    // the failure goes to the rollback below.
    for (;;) {
      try {
        install_base(with_system, kept);
        break;
      } catch (const PrefixCache::Capacity&) {
        if (kept.empty()) throw;
        kept.erase(kept.begin());
      }
    }
  } catch (...) {
    model_.clear();
    roll_back(saved);
    throw;
  }
}

void Session::reset(const std::optional<std::string>& text) {
  // The interrupt is raised before waiting on lock_.
  interrupt();
  std::lock_guard<std::mutex> hold(lock_);
  reinstall(0, true, text);
}

// All fields are checked before any interrupt. Mode 2 allows up to max_game_text code points, and
// the other modes allow max_maintenance_text.
void Session::install_context(GemmaContext context) {
  const std::size_t text_limit = context.mode == 2 ? max_game_text : max_maintenance_text;
  if (context.keep < 1 || context.keep > max_turn_limit || context.slack < 0 || context.slack > max_turn_limit ||
      context.turns.size() > static_cast<std::size_t>(max_turn_limit) || context.mode < 0 || context.mode > 2 ||
      count_code_points(context.text) > text_limit)
    throw std::invalid_argument("Invalid conversation context");

  interrupt();
  // cancel_ stays at 1 for the whole rebuild and returns to 0 whether it succeeds or fails.
  cancel_.store(1);
  std::lock_guard<std::mutex> hold(lock_);
  Rollback saved = take_rollback();
  try {
    cache_.clear();
    base_text_ = std::move(context.text);
    install_base(true, std::move(context.turns));
    keep_turns_ = context.keep;
    slack_turns_ = context.slack;
    context_mode_ = context.mode;
    cancel_.store(0);
  } catch (...) {
    model_.clear();
    roll_back(saved);
    cancel_.store(0);
    throw;
  }
}

// Records the current entry's recipe, and also the "sys" recipe when it is a separate entry that
// is present.
Session::Saved Session::save_context() {
  std::lock_guard<std::mutex> hold(lock_);
  Saved saved;
  saved.base_text = base_text_;
  saved.turns = turns_;
  saved.keep_turns = keep_turns_;
  saved.slack_turns = slack_turns_;
  saved.context_mode = context_mode_;
  saved.key = current_key_;
  saved.key_entry = cache_.recipe(current_key_);
  if (current_key_ != "sys" && cache_.contains("sys")) saved.system_entry = cache_.recipe("sys");
  saved.live = live_.turns != 0;
  return saved;
}

void Session::restore_context(const Saved& saved) {
  interrupt();
  cancel_.store(1);
  std::lock_guard<std::mutex> hold(lock_);
  Rollback previous = take_rollback();
  try {
    // Builds the new cache to the side and swaps it in only after every prefill has worked.
    PrefixCache fresh(model_, tokenizer_);
    if (saved.system_entry) fresh.prefill("sys", saved.system_entry->text, {}, false, saved.system_entry->chunks);
    if (!saved.live) {
      fresh.prefill(saved.key, saved.key_entry.text, {}, false, saved.key_entry.chunks);
      fresh.set_pinned({"sys", saved.key});
    }
    cache_.swap(fresh);
    base_text_ = saved.base_text;
    turns_ = saved.turns;
    prompt_text_ = saved.key_entry.text;
    current_key_ = saved.key;
    keep_turns_ = saved.keep_turns;
    slack_turns_ = saved.slack_turns;
    context_mode_ = saved.context_mode;
    typing_key_.clear();
    typing_sequence_ = 0;
    cancel_.store(0);
    // A live span is never restored: its prompt is rebuilt as words only.
    if (saved.live) {
      // install_base re-prefills from the turns and replaces the prompt text taken from key_entry
      // above.
      install_base(true, turns_);
    } else {
      clear_live();
    }
  } catch (...) {
    model_.clear();
    roll_back(previous);
    cancel_.store(0);
    throw;
  }
}

// While memory is over budget, the first pass keeps only the next-turn block and the typing entry,
// and the second pass keeps nothing and forgets the typing key. Each pass that drops entries
// counts as one eviction pass.
Session::MemoryReport Session::check_memory() {
  const llama::MemoryReport measured = model_.memory();
  model_bytes_ = measured.weights + measured.kv + measured.compute;
  peak_model_bytes_ = std::max(peak_model_bytes_, model_bytes_);

  if (memory_in_use() > memory_budget_) {
    PrefixCache::KeySet keep{block_key()};
    if (!typing_key_.empty()) keep.insert(typing_key_);
    if (const std::size_t dropped = cache_.retain(keep); dropped != 0) {
      ++eviction_passes_;
      dropped_keeping_typing_ += dropped;
    }
    if (memory_in_use() > memory_budget_) {
      if (const std::size_t dropped = cache_.retain({}); dropped != 0) {
        typing_key_.clear();
        ++eviction_passes_;
        dropped_all_ += dropped;
      }
    }
  }
  // The hard-limit test uses the bytes just measured, so a model that grew since the last check is
  // caught now rather than one request later.
  const bool over = model_bytes_ > hard_limit_;
  if (over) {
    if (const std::size_t dropped = cache_.retain({}); dropped != 0) {
      typing_key_.clear();
      dropped_all_ += dropped;
    }
  }

  MemoryReport report;
  report.limit_test_bytes = model_bytes_;
  report.peak_model_bytes = peak_model_bytes_;
  report.model_bytes = model_bytes_;
  const std::uint64_t in_use = memory_in_use();
  // memory_in_use adds model_bytes_ to the snapshot bytes, so this equals the snapshot bytes; the
  // min keeps the result from going below zero.
  report.cache_bytes = in_use - std::min(in_use, model_bytes_);
  report.total_bytes = report.cache_bytes + model_bytes_;
  peak_total_ = std::max(peak_total_, report.total_bytes);
  report.peak_total_bytes = peak_total_;
  report.entries = cache_.size();
  report.eviction_passes = eviction_passes_;
  report.memory_budget = memory_budget_;
  report.hard_limit = hard_limit_;
  report.dropped_keeping_typing = dropped_keeping_typing_;
  report.dropped_all = dropped_all_;
  report.dropped_typing_blocks = dropped_typing_blocks_;
  report.dropped_after_chats = dropped_after_chats_;
  report.over_limit = over;
  return report;
}

// Copies the context under lock_, so it never sees a half-finished install.
GemmaContext Session::current_context() {
  std::lock_guard<std::mutex> hold(lock_);
  return GemmaContext{base_text_, turns_, keep_turns_, slack_turns_, context_mode_};
}

}  // namespace pimlet::llama
