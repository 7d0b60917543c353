/*
 * Runs a bounded background generation pass on the session's model: review checks the mode, label
 * and body, takes the model lock only if it is free, and hands the pass to run_review. run_review
 * frames the mode's instruction around the body and prefills the prompt in chunks. It then decodes
 * greedily until an end token, the reply limit or a complete JSON answer. review_stopped is
 * checked before every chunk and every decoded token; it combines the foreground interrupt
 * counter, the cancelled labels, the mode's wall time and the memory limits. cancel_review and
 * review_label share running_review_label_ with the pass under review_lock_.
 */
#include "brain/session/session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "brain/model/text_model.h"
#include "brain/runtime/runtime_log.h"
#include "brain/sampling/gemma_policy.h"
#include "brain/session/outside_text.h"
#include "brain/session/prompt_framing.h"
#include "platform/steady_clock.h"
#include "text/embedded_asset.h"
#include "text/native_rules.h"

namespace pimlet::llama {
namespace {

// Every limit that depends on the review mode. A pass is bounded by its prompt, its reply and its wall
// time, so a review never holds the model for long.
struct ReviewMode {
  // Printed in the log line of every pass that reaches it.
  const char* name;
  // Index passed to embedded_asset for the system text.
  std::size_t asset;         // the instruction text
  std::size_t body_limit;    // code points
  std::size_t prompt_limit;  // tokens
  // Wall-time limit in seconds, counted from ReviewRun::start by review_stopped.
  double seconds;
  std::size_t reply_limit;  // tokens
  bool reuse_instruction;   // the instruction's decode is kept under continuation_key
};

// Indexed directly by the caller's integer mode. For example, mode 0 allows a body of up to 3600
// code points, a prompt of up to 1280 tokens, 3 seconds and 80 reply tokens. Only the continuation
// mode reuses its instruction.
constexpr std::array<ReviewMode, 5> review_modes{{
    {"appraisal", 2, 3600, 1280, 3, 80, false},
    {"continuation", 3, 12000, 4096, 5, 128, true},
    {"propose", 4, 12000, 4096, 25, 640, false},
    {"verify", 5, 12000, 4096, 25, 160, false},
    {"memory", 6, 12000, 4096, 25, 384, false},
}};

// One prefix-cache entry shared by every continuation pass, holding the decoded instruction and a
// model snapshot.
constexpr std::string_view continuation_key = "continuation-prefix";
// Decoding in short chunks lets a stop request end the pass quickly.
constexpr std::size_t review_chunk = 64;
// An instruction longer than this is reused only up to 256 tokens; the rest is decoded again on
// every pass.
constexpr std::size_t max_instruction_prefix = 256;

// The answer ends as soon as it is one JSON text, also when the model fenced it as a code block.
bool is_complete_answer(std::string_view text) {
  // A reply must end in '}' after trimming before any parse is tried, so most partial replies are
  // rejected cheaply.
  std::string candidate = trim_tail(text);
  if (candidate.empty() || candidate.back() != '}') return false;
  candidate = strip_native_rule_13(candidate);
  // A closed fence ends in backticks and fails the '}' test above, so only an opening fence with
  // an optional "json" tag ever reaches this point.
  if (candidate.starts_with("```")) {
    candidate.erase(0, 3);
    if (candidate.starts_with("json")) candidate.erase(0, 4);
  }
  candidate = strip_native_rule_13(candidate);
  // accept only validates and builds no document; partial or trailing text makes it return false.
  return nlohmann::json::accept(candidate);
}

}  // namespace

// Carries one pass between review, run_review and review_stopped.
struct Session::ReviewRun {
  std::string label;
  std::string body;
  const ReviewMode* mode = nullptr;
  std::uint64_t interrupts = 0;  // the foreground count when the pass was asked for
  std::chrono::steady_clock::time_point start;

  // Elapsed milliseconds since start; start is only meaningful once review sets it.
  double ms() const { return platform::ms_since(start); }
};

// A linear search over a list that cancel_review keeps short. Labels stay listed after their pass
// ends, so a cancelled label also refuses later passes until it is pushed out.
bool Session::review_label_cancelled(std::string_view label) {
  std::lock_guard<std::mutex> hold(review_lock_);
  return std::find(cancelled_review_labels_.begin(), cancelled_review_labels_.end(), label) !=
         cancelled_review_labels_.end();
}

// Any one of the conditions ends the pass. cancel_review bumps the interrupt counter, so a changed
// count also covers a cancel of the running label. For example, an appraisal stops once more than
// 3 seconds have passed since start.
bool Session::review_stopped(const ReviewRun& run) {
  if (foreground_interrupts_.load() != run.interrupts) return true;
  if (review_label_cancelled(run.label)) return true;
  if (std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count() > run.mode->seconds)
    return true;
  return memory_in_use() > memory_budget_ || model_bytes_ > hard_limit_;
}

ReviewResult Session::review(std::string label, std::string body, std::int32_t mode) {
  ReviewRun run;
  run.interrupts = foreground_interrupts_.load();
  ReviewResult result;
  const auto skipped = [&](const char* reason) {
    result.skipped = true;
    result.reason = reason;
    return std::move(result);
  };

  // The mode is range-checked before the table is indexed.
  if (mode < 0 || mode >= static_cast<std::int32_t>(review_modes.size())) return skipped("invalid personality mode");
  run.mode = &review_modes[static_cast<std::size_t>(mode)];
  // Labels longer than max_review_label are refused here, matching the length that cancel_review
  // cuts labels to.
  if (label.empty() || count_code_points(label) > max_review_label || count_code_points(body) > run.mode->body_limit)
    return skipped("invalid appraisal packet");
  // A running chat takes priority; the pass is refused rather than queued.
  if (review_label_cancelled(label) || chat_.load() != 0) return skipped("cancelled or foreground busy");
  // try_to_lock means review never waits for the model. A held lock is reported as busy.
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return skipped("cancelled or foreground busy");

  // The time limit counts from here, after the lock is held. Early refusals above return without a
  // log line and without finish.
  run.start = std::chrono::steady_clock::now();
  run.label = std::move(label);
  run.body = std::move(body);
  {
    std::lock_guard<std::mutex> review_hold(review_lock_);
    // Published so that cancel_review can match the running pass and review_label can report it.
    running_review_label_ = run.label;
  }
  // The conversation's prompt comes back from the prefix cache on the next chat; nothing of the pass
  // stays in the model.
  const auto finish = [&] {
    try {
      model_.clear();
    } catch (...) {
      // The next user of the model clears it again.
    }
    std::lock_guard<std::mutex> review_hold(review_lock_);
    running_review_label_.clear();
  };

  // An exception still clears the model and the label before it propagates, but it writes no log
  // line.
  try {
    result = run_review(run);
  } catch (...) {
    finish();
    throw;
  }
  // A skipped pass gets no total_ms; the log shows its elapsed time instead.
  if (!result.skipped) result.total_ms = run.ms();

  // snprintf cuts the line at 319 characters rather than overflowing the buffer.
  char line[320];
  std::snprintf(
      line, sizeof line, "[llama] review %s prompt=%zu reused=%zu%s prefill=%.1fms total=%.1fms tokens=%zu%s%s",
      run.mode->name, static_cast<std::size_t>(result.prompt), static_cast<std::size_t>(result.reused),
      result.prefix_hit ? " prefix_hit" : "", result.prefill_ms, result.skipped ? run.ms() : result.total_ms,
      static_cast<std::size_t>(result.tokens), result.skipped ? " skipped=" : (result.cancelled ? " cancelled" : ""),
      result.skipped ? result.reason.c_str() : "");
  log_line(line);
  finish();
  return result;
}

ReviewResult Session::run_review(ReviewRun& run) {
  ReviewResult result;
  const auto skipped = [&](const char* reason) {
    result.skipped = true;
    result.reason = reason;
    return std::move(result);
  };
  // Checked once before any tokenizing, so a pass cancelled while it was queued costs nothing.
  if (review_stopped(run)) return skipped("cancelled or memory budget");

  const std::string system = wrap_framed_text(embedded_asset(run.mode->asset));
  // The body is the caller's text; like every outside text it may not spell a turn marker.
  const std::string prompt_text = frame_prompt(system, drop_special_text(run.body), false);
  const std::vector<std::int32_t> tokens = tokenizer_.encode(prompt_text);
  result.prompt = tokens.size();
  // result.prompt is set before this check, so the log of a refused pass still shows the prompt
  // length.
  if (tokens.size() > run.mode->prompt_limit) return skipped("appraisal packet too long");

  // Decodes tokens [from, to) without logits, checking for a stop before every chunk.
  const auto decode = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += review_chunk) {
      if (review_stopped(run)) return false;
      // The last chunk is shorter. For example, tokens 0 to 150 go as chunks of 64, 64 and 22.
      const std::size_t n = std::min(review_chunk, to - at);
      model_.forward(std::span<const std::int32_t>(tokens).subspan(at, n), LogitsMode::none);
    }
    return true;
  };

  std::size_t start = 0;
  if (run.mode->reuse_instruction) {
    const std::vector<std::int32_t> instruction = tokenizer_.encode(system);
    // One less than the instruction's token count, capped. For example, 100 tokens give 99 and 400
    // tokens give 256. Only this many tokens count as reused, while the stored entry holds one
    // token more.
    const std::size_t length =
        std::min<std::size_t>(instruction.empty() ? 0 : instruction.size() - 1, max_instruction_prefix);
    // Reuse applies only when the framed prompt starts with exactly these tokens; otherwise the
    // whole prompt is decoded from position 0.
    if (tokens.size() >= length &&
        std::equal(instruction.begin(), instruction.begin() + static_cast<std::ptrdiff_t>(length), tokens.begin())) {
      if (cache_.contains(continuation_key)) {
        // A hit restores the snapshot and skips decoding the first length tokens.
        PrefixCache::Resume resume = cache_.prepare(continuation_key, false);
        if (resume.snapshot) model_.restore(resume.snapshot);
        result.reused = length;
        result.prefix_hit = true;
      } else {
        // On a miss the prefix is decoded and saved as a snapshot under continuation_key, so later
        // continuation passes can restore it.
        if (!decode(0, length) || review_stopped(run)) return skipped("continuation prefix interrupted");
        std::vector<std::int32_t> stored(instruction.begin(),
                                         instruction.begin() + static_cast<std::ptrdiff_t>(length + 1));
        cache_.adopt(continuation_key, system, std::move(stored), model_.save());
      }
      start = length;
    }
  }

  // The last prompt token is held back and fed first in the loop below, because that step is the
  // one that asks for logits.
  if (!decode(start, tokens.size() - 1)) return skipped("appraisal interrupted");
  result.prefill_ms = run.ms();

  std::vector<std::int32_t> generated;
  std::int32_t feed = tokens.back();
  while (generated.size() < run.mode->reply_limit) {
    if (review_stopped(run)) break;
    model_.forward(std::span<const std::int32_t>(&feed, 1), LogitsMode::last);
    // Greedy choice, limited by the policy's row mask, so the same prompt gives the same reply.
    const std::int32_t next = policy_.sampler().greedy(model_.logits(-1), policy_.rows_mask());
    // An end token ends the reply and is not kept in it.
    if (std::find(end_tokens_.begin(), end_tokens_.end(), next) != end_tokens_.end()) break;
    generated.push_back(next);
    feed = next;
    // The whole reply is decoded again on each step, so the JSON check sees the full text;
    // reply_limit bounds the cost.
    result.text = tokenizer_.decode(generated, true);
    if (is_complete_answer(result.text)) break;
  }
  result.tokens = generated.size();
  // Reflects the state after the loop, so a reply that ran past the time limit is reported as
  // cancelled even if it has text.
  result.cancelled = review_stopped(run);
  return result;
}

void Session::cancel_review(std::string_view label) {
  // Cut to the same code-point limit that review enforces on labels, so a long label still
  // matches.
  const std::string_view cut = first_code_points(label, max_review_label);
  std::lock_guard<std::mutex> hold(review_lock_);
  // The same label is stored only once; the oldest labels are dropped beyond
  // max_cancelled_reviews.
  if (std::find(cancelled_review_labels_.begin(), cancelled_review_labels_.end(), cut) ==
      cancelled_review_labels_.end())
    cancelled_review_labels_.emplace_back(cut);
  while (cancelled_review_labels_.size() > max_cancelled_reviews) cancelled_review_labels_.pop_front();
  // Bumping the counter makes the running pass stop at its next check through review_stopped.
  if (running_review_label_ == cut) foreground_interrupts_.fetch_add(1);
}

// Returns a copy, which is empty when no pass is running.
std::string Session::review_label() {
  std::lock_guard<std::mutex> hold(review_lock_);
  return running_review_label_;
}

}  // namespace pimlet::llama
