/*
 * Speculative generation with a drafter predicting several tokens: every reply token is sampled
 * from the target's logits with the same counter draw a target-only generator would use. The
 * drafter's proposal therefore only decides whether one decode can serve two tokens. pending_
 * holds the last sampled token, which the model has not yet decoded. hidden_row_ names the target
 * row that the drafter reads next. draft_accepted_ means the model already holds the proposal and
 * its row 1 holds the next logits. duplicate_ means a token was fed twice, and the extra copy must
 * be cut before the next decode.
 */
#include "brain/generation/mtp_generation.h"

#include <algorithm>
#include <array>

#include "brain/sampling/gemma_policy.h"

namespace pimlet::llama {

MtpGeneration::MtpGeneration(GenerationAdmission admission, MtpDrafter& drafter)
    : GenerationBase(admission), drafter_(drafter) {
  stats_->speculative = true;
}

std::string MtpGeneration::start(std::shared_ptr<const Snapshot::Entry> snapshot,
                                 std::span<const std::int32_t> prompt) {
  prepare_start(snapshot, prompt);
  // Setting started_ before feeding the prompt makes close clear a half-fed model if a forward
  // throws.
  started_ = true;
  try {
    const std::int64_t begin = now_ns();
    // Only the last chunk's last row gets logits, so the drafter reads row -1 and the first token
    // is sampled from it.
    if (prompt.size() >= 2) {
      for (std::size_t at = 0; at < prompt.size(); at += static_cast<std::size_t>(max_step_tokens)) {
        const std::size_t n = std::min(prompt.size() - at, static_cast<std::size_t>(max_step_tokens));
        const bool last = at + n == prompt.size();
        model_.forward(prompt.subspan(at, n), last ? LogitsMode::last : LogitsMode::none);
      }
      hidden_row_ = -1;
      first_row_ = -1;
    } else if (model_.size() + 2 <= model_.capacity()) {
      // A lone token is fed twice so that the drafter has a hidden row for it; the copy is cut
      // before the next decode.
      const std::array<std::int32_t, 2> twice{prompt[0], prompt[0]};
      // Both copies get logits. Row 0 serves the first sample and the first draft, and the second
      // copy is cut in step.
      model_.forward(twice, LogitsMode::all);
      duplicate_ = true;
      hidden_row_ = 0;
      first_row_ = 0;
    } else {
      model_.forward(prompt, LogitsMode::last);
      hidden_row_ = -1;
      first_row_ = -1;
    }
    stats_->prefill_ms = ms_between(begin, now_ns());
  } catch (...) {
    reset_flags();
    close();
    throw;
  }
  return stream_.start();
}

void MtpGeneration::reset_flags() noexcept {
  draft_accepted_ = false;
  duplicate_ = false;
}

std::string MtpGeneration::accept_token(std::int32_t token, bool stop) { return account(stream_.accept(token, stop)); }

std::string MtpGeneration::step(const std::atomic<bool>* stop_flag) {
  check_can_step();
  if (closed_ || stream_.finished()) return {};
  const auto stopped = [&] { return stop_flag != nullptr && stop_flag->load(); };
  try {
    GemmaSampler& sampler = policy_.sampler();
    if (!pending_) {
      const std::int64_t read = now_ns();
      // The time spent reading the first row is added to the prefill time, not the decode time.
      const float* row = model_.logits(first_row_);
      const std::int64_t sample = now_ns();
      stats_->prefill_ms += ms_between(read, sample);
      const double u = draw();
      const std::int32_t token = policy_.sample_first(row, delivery_, prefix_flag_, temperature_, u);
      stats_->sample_us += ms_between(sample, now_ns()) * 1000.0;
      ++stats_->tokens;
      pending_ = token;
      return accept_token(token, stopped());
    }
    const bool stop = stopped();
    const std::size_t generated = stream_.tokens().size();
    const auto limit = static_cast<std::size_t>(stream_.token_limit());
    // At the limit or on a stop, the pending token goes to the stream without any decode.
    if (generated >= limit || stop) return stream_.accept(pending_, stop);

    if (draft_accepted_) {
      draft_accepted_ = false;
      // The verify decode that accepted the proposal already produced the logits after it in row
      // 1. The next token is sampled there with no decode, and the drafter reads that row next.
      hidden_row_ = 1;
      const double u = draw();
      const std::int64_t read = now_ns();
      const std::int32_t token = sampler.sample(model_.logits(1), policy_mask(), temperature_, u);
      stats_->sample_us += ms_between(read, now_ns()) * 1000.0;
      ++stats_->tokens;
      pending_ = token;
      return accept_token(token, stop);
    }

    if (duplicate_) {
      model_.truncate(model_.size() - 1);
      duplicate_ = false;
    }
    const std::int32_t pending = *pending_;
    const float* mask = policy_mask();

    // With one token left there is nothing to draft. Feeding pending twice when space allows keeps
    // a hidden row at index 0, as in start.
    if (limit - generated < 2) {
      // The limit leaves no room for a drafted token.
      const bool fits = model_.size() + 2 <= model_.capacity();
      const std::int64_t begin = now_ns();
      const std::array<std::int32_t, 2> twice{pending, pending};
      if (fits) {
        model_.forward(twice, LogitsMode::all);
      } else {
        model_.forward(std::span<const std::int32_t>(twice.data(), 1), LogitsMode::last);
      }
      const float* row = model_.logits(fits ? 0 : -1);
      const std::int64_t sample = now_ns();
      const double u = draw();
      const std::int32_t token = sampler.sample(row, mask, temperature_, u);
      duplicate_ = fits;
      hidden_row_ = fits ? 0 : -1;
      stats_->decode_ms += ms_between(begin, sample);
      stats_->sample_us += ms_between(sample, now_ns()) * 1000.0;
      ++stats_->tokens;
      pending_ = token;
      return accept_token(token, stop);
    }

    // Draft cycle.
    const std::int64_t draft_begin = now_ns();
    // model_.size() is the position pending takes, because the model holds every token before it.
    const float* draft_row = drafter_.draft(pending, hidden_row_, model_.size());
    const std::int64_t propose_begin = now_ns();
    const std::int32_t proposal =
        drafter_.proposal == MtpProposal::greedy
            ? sampler.greedy(draft_row, mask)
            : sampler.sample(draft_row, mask, temperature_, counter_uniform(seed_, 1, draw_counter_));
    const std::int64_t propose_end = now_ns();
    // A stop that came in while drafting costs no target decode.
    if (stopped()) return stream_.accept(pending_, true);

    const std::array<std::int32_t, 2> pair{pending, proposal};
    const std::int64_t verify_begin = now_ns();
    // Row 0 is the target's distribution after pending, and row 1 is its distribution after the
    // proposal.
    model_.forward(pair, LogitsMode::all);
    const float* row = model_.logits(0);
    const std::int64_t sample = now_ns();
    const double u = draw();
    const std::int32_t token = sampler.sample(row, mask, temperature_, u);
    const std::int64_t sample_end = now_ns();
    ++stats_->verify_count;
    // Example: pending A, proposal B. If the target samples B, the model keeps A and B, and the
    // next step samples from row 1. Otherwise B is cut, and the sampled token becomes pending, to
    // be drafted from A's row 0.
    if (token == proposal) {
      ++stats_->accepted_drafts;
      draft_accepted_ = true;
    } else {
      model_.truncate(model_.size() - 1);
      hidden_row_ = 0;
    }
    stats_->decode_ms += ms_between(draft_begin, propose_begin) + ms_between(verify_begin, sample);
    stats_->sample_us += (ms_between(sample, sample_end) + ms_between(propose_begin, propose_end)) * 1000.0;
    ++stats_->tokens;
    pending_ = token;
    return accept_token(token, stop);
  } catch (...) {
    // On any error the flags are cleared and the model is emptied before the exception goes on, so
    // the generation is closed.
    reset_flags();
    close();
    throw;
  }
}

std::string MtpGeneration::finish() {
  // The flags are cleared only while the generation is still active.
  if (started_ && !closed_) reset_flags();
  return GenerationBase::finish();
}

}  // namespace pimlet::llama
