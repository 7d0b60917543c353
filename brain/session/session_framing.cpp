/*
 * Builds and tracks the session's prompt in a prefix cache: the constructor checks the limits, and
 * install_base frames the base text and history turns into one prompt stored under "sys" or a
 * turn-count key. Entries are pinned so that pruning keeps the system prompt and the current
 * prompt. Helpers erase entries by key, add snapshot bytes to the model bytes last measured, and
 * bump the interrupt counters. install_base replaces the prompt, the key, the turns, the typing
 * state and the live state together, so they always describe the same history.
 */
#include "brain/session/session.h"

#include <stdexcept>
#include <utility>

#include "brain/model/llama_text_model.h"
#include "brain/model/snapshot_store.h"
#include "brain/model/text_model.h"
#include "brain/session/prompt_framing.h"

namespace pimlet::llama {
namespace {

// Largest budget the runtime accepts: room is left for the 2 GiB it adds for the default hard limit.
constexpr std::uint64_t max_memory_budget = 18446744071562067967ull;

}  // namespace

// Every member is set before the limits are checked, and bad limits throw invalid_argument.
// hard_limit is stored without a check.
Session::Session(TextModel& model, MtpDrafter* drafter, GemmaPolicy& policy, LlamaTextModel* llama,
                 GemmaTokenizer tokenizer, std::vector<std::int32_t> end_tokens, std::string base_text,
                 std::int32_t keep_turns, std::int32_t slack_turns, std::uint64_t memory_budget,
                 std::uint64_t hard_limit)
    : model_(model),
      drafter_(drafter),
      policy_(policy),
      llama_(llama),
      tokenizer_(tokenizer),
      end_tokens_(std::move(end_tokens)),
      cache_(model, std::move(tokenizer)),
      base_text_(std::move(base_text)),
      keep_turns_(keep_turns),
      slack_turns_(slack_turns),
      memory_budget_(memory_budget),
      hard_limit_(hard_limit) {
  // The accepted ranges are memory_budget 1..max_memory_budget, keep_turns 1..max_turn_limit and
  // slack_turns 0..max_turn_limit.
  if (memory_budget < 1 || memory_budget > max_memory_budget || keep_turns < 1 || keep_turns > max_turn_limit ||
      slack_turns < 0 || slack_turns > max_turn_limit)
    throw std::invalid_argument("Invalid session limits");
}

Session::~Session() = default;

// Names the entry for the turn after the history, so three stored turns give "t4base".
std::string Session::block_key() const { return "t" + std::to_string(turns_.size() + 1) + "base"; }

void Session::erase_entry(std::string_view key) {
  // An empty key means there is no entry, so nothing is erased.
  if (!key.empty()) cache_.erase(key);
}

// The key is "sys" with no turns, or "t" plus the turn count otherwise, so two turns give "t2".
// When with_system is false the prompt starts from bare_start, yet "sys" is still prefilled below
// whenever there are turns.
void Session::install_base(bool with_system, std::vector<HistoryTurn> turns) {
  const std::string framed = framed_base(base_text_);
  std::string text = with_system ? framed : std::string(bare_start);
  for (const HistoryTurn& turn : turns) text = frame_turn(text, turn);
  const std::string key = turns.empty() ? std::string("sys") : "t" + std::to_string(turns.size());

  // Adds the "sys" entry before the turns, so it can serve as their base and be pinned next to
  // them.
  if (!turns.empty() && !cache_.contains("sys")) add_prefilled(cache_.prefill("sys", framed));
  // The turns extend "sys" only when the prompt starts with it: a prompt without the system text would
  // never pass the cache's boundary check on top of it.
  const bool on_sys = !turns.empty() && with_system;
  add_prefilled(cache_.prefill(key, text, on_sys ? std::string_view("sys") : std::string_view()));
  // With no turns both names are "sys", so only that one entry is pinned.
  cache_.set_pinned({"sys", key});

  prompt_text_ = std::move(text);
  current_key_ = key;
  turns_ = std::move(turns);
  typing_key_.clear();
  typing_sequence_ = 0;
  clear_live();
}

void Session::pin_keys() {
  PrefixCache::KeySet keys{"sys", current_key_};
  if (!live_.start_key.empty()) keys.insert(live_.start_key);
  if (!live_.chat_key.empty()) keys.insert(live_.chat_key);
  // Removes the empty key that an unset current key would add.
  keys.erase("");
  cache_.set_pinned(keys);
}

void Session::drop_key(std::string_view key) {
  // Unlike erase_entry, this never removes "sys", which other entries build on.
  if (!key.empty() && key != "sys") cache_.erase(key);
}

void Session::clear_live() { live_ = LiveState{}; }

std::uint64_t Session::memory_in_use() {
  // model_bytes_ is refreshed only by check_memory, so between checks this sum uses the last
  // measured model size.
  const std::uint64_t snapshots = llama_ != nullptr ? llama_->store().host_bytes() : model_.memory().snapshot_bytes;
  return snapshots + model_bytes_;
}

std::string Session::frame_prompt(std::string_view prefix, std::string_view body, bool action) const {
  // The framing helper gets true only when separator_variant_ is 0.
  return pimlet::frame_prompt(prefix, body, action, separator_variant_ == 0);
}

// Bumps both counters, while interrupt_background bumps only the background counter.
void Session::interrupt() {
  foreground_interrupts_.fetch_add(1);
  background_interrupts_.fetch_add(1);
}

void Session::interrupt_background() { background_interrupts_.fetch_add(1); }

}  // namespace pimlet::llama
