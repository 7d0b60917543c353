/*
 * Runs one reply by sampling every token from the target model, optionally through an
 * action-grammar mask. The public constructors funnel into a private one that decides whether a
 * grammar exists and whether it is active from the start. start prefills the prompt in chunks and
 * keeps logits only for its last token. The first step samples from that prefill row without a
 * decode; each later step first decodes the pending token. Every sampled token passes through
 * accept_token, which advances the grammar and the stream and turns masking on once the reply text
 * contains a newline followed by "ACT:". Any exception closes the generation before it is
 * rethrown.
 */
#include "brain/generation/target_generation.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "brain/generation/llama_vocabulary.h"
#include "brain/model/llama_model.h"
#include "brain/model/llama_text_model.h"
#include "brain/sampling/gemma_policy.h"

namespace pimlet::llama {

// use_given false makes the private constructor look up the llama model's own vocabulary.
TargetGeneration::TargetGeneration(GenerationAdmission admission) : TargetGeneration(admission, nullptr, false) {}

// use_given true makes the given vocabulary final, so a null one means no grammar at all.
TargetGeneration::TargetGeneration(GenerationAdmission admission, std::shared_ptr<const ActVocab> grammar_vocab)
    : TargetGeneration(admission, std::move(grammar_vocab), true) {}

TargetGeneration::TargetGeneration(GenerationAdmission& admission, std::shared_ptr<const ActVocab> grammar_vocab,
                                   bool use_given)
    : GenerationBase(admission) {
  // Returning here leaves grammar_ empty and mask_ unsized; mask() then returns rows untouched and
  // never reads mask_.
  if (admission.game_kind != 0) return;  // game chats run without the grammar
  if (!use_given) {
    // Only a LlamaTextModel supplies a vocabulary here; any other model without a given one runs
    // without a grammar.
    const auto* llama_model = dynamic_cast<const LlamaTextModel*>(&model_);
    if (llama_model == nullptr) return;
    grammar_vocab = llama_act_vocab(llama_model->model().vocab);
  }
  if (!grammar_vocab) return;
  grammar_.emplace(ActGrammar::make(std::move(grammar_vocab), admission.action_words));
  // When the prompt already ends in the "ACT:" prefix, the reply starts inside the action part.
  // The grammar is reset and fed the prefix's tokens so its cursor sits where the first reply
  // token must follow, and masking is on from the first sample. Otherwise accept_token switches it
  // on later.
  if (admission.prefix == "ACT:") {
    grammar_->set_cursor(ActGrammar::Tables::initial);
    for (const std::int32_t token : admission.tokenizer.encode(admission.prefix)) grammar_->accept(token);
    grammar_active_ = true;
  }
  // A full row set to minus infinity, so any entry mask() does not refill starts out excluded.
  mask_.assign(static_cast<std::size_t>(vocab_size), -std::numeric_limits<float>::infinity());
}

std::string TargetGeneration::start(std::shared_ptr<const Snapshot::Entry> snapshot,
                                    std::span<const std::int32_t> prompt) {
  prepare_start(snapshot, prompt);
  started_ = true;
  try {
    const std::int64_t begin = now_ns();
    // Chunks of max_step_tokens, and only the chunk reaching the prompt's end asks for logits. For
    // example, 1200 tokens with steps of 512 go as 512, 512 and 176, and only the last row of the
    // 176 survives for the first step.
    for (std::size_t at = 0; at < prompt.size(); at += static_cast<std::size_t>(max_step_tokens)) {
      const std::size_t n = std::min(prompt.size() - at, static_cast<std::size_t>(max_step_tokens));
      const bool last = at + n == prompt.size();
      model_.forward(prompt.subspan(at, n), last ? LogitsMode::last : LogitsMode::none);
    }
    stats_->prefill_ms = ms_between(begin, now_ns());
  } catch (...) {
    close();
    throw;
  }
  return stream_.start();
}

// Once the action part has begun, only the tokens that keep the reply inside the grammar keep
// their logits; every other entry becomes minus infinity.
const float* TargetGeneration::mask(const float* row) {
  // The row passes through unmasked when there is no grammar, masking has not begun, or the
  // grammar's cursor is negative.
  if (!grammar_ || !grammar_active_ || grammar_->cursor() < 0) return row;
  ActGrammar::Tables& tables = grammar_->tables();
  // The allowed list never changes once made, so it is read without the tables' lock.
  const std::vector<std::int32_t>& allowed = tables.allowed(grammar_->cursor());
  // n is clipped to both vocabulary sizes, so no id outside the row is filled.
  const auto n = static_cast<std::size_t>(std::min(tables.vocab().size(), vocab_size));
  std::fill(mask_.begin(), mask_.begin() + static_cast<std::ptrdiff_t>(n), -std::numeric_limits<float>::infinity());
  for (const std::int32_t id : allowed) {
    // Allowed ids keep their own logit, and ids at or beyond vocab_size are skipped. The returned
    // pointer is into mask_ and holds only until the next call.
    if (id < vocab_size) mask_[static_cast<std::size_t>(id)] = row[id];
  }
  return mask_.data();
}

std::string TargetGeneration::accept_token(std::int32_t token, bool stop) {
  // The grammar sees every token, even before masking starts, so its cursor follows the whole
  // reply.
  if (grammar_) grammar_->accept(token);
  const std::string delta = stream_.accept(token, stop);
  // The whole stream text is searched each time, so "\nACT:" is found even when it arrives split
  // over several tokens. Masking applies from the following sample.
  if (grammar_ && !grammar_active_ && stream_.text().find("\nACT:") != std::string::npos) {
    grammar_active_ = true;
  }
  return account(delta);
}

std::string TargetGeneration::step(const std::atomic<bool>* stop_flag) {
  check_can_step();
  // After close, or once the stream is finished, step returns empty text without touching the
  // model.
  if (closed_ || stream_.finished()) return {};
  try {
    // The first step has no pending token. It reads the row left by the prefill, counts that read
    // toward prefill time, and samples through sample_first rather than the plain sampler.
    if (!pending_) {
      const std::int64_t read = now_ns();
      const float* row = mask(model_.logits(-1));
      const std::int64_t sample = now_ns();
      stats_->prefill_ms += ms_between(read, sample);
      const double u = draw();
      const std::int32_t token = policy_.sample_first(row, delivery_, prefix_flag_, temperature_, u);
      // Milliseconds times 1000 give the microsecond counter.
      stats_->sample_us += ms_between(sample, now_ns()) * 1000.0;
      ++stats_->tokens;
      pending_ = token;
      return accept_token(token, stop_flag != nullptr && stop_flag->load());
    }
    const bool stop = stop_flag != nullptr && stop_flag->load();
    // At the token limit or on stop, the pending token goes to the stream with the stop flag and
    // no decode runs.
    if (stream_.tokens().size() >= static_cast<std::size_t>(stream_.token_limit()) || stop) {
      return stream_.accept(pending_, stop);
    }
    const std::int64_t begin = now_ns();
    // Decoding the pending token makes the last logits row predict the token after it.
    model_.forward(std::span<const std::int32_t>(&*pending_, 1), LogitsMode::last);
    const float* row = mask(model_.logits(-1));
    const std::int64_t sample = now_ns();
    stats_->decode_ms += ms_between(begin, sample);
    const double u = draw();
    const std::int32_t token = policy_.sampler().sample(row, policy_mask(), temperature_, u);
    stats_->sample_us += ms_between(sample, now_ns()) * 1000.0;
    ++stats_->tokens;
    pending_ = token;
    return accept_token(token, stop);
  } catch (...) {
    close();
    throw;
  }
}

}  // namespace pimlet::llama
