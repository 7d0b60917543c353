/*
 * Holds what both generators share. The constructor checks the admission and binds the model, the
 * policy, a GemmaStream and a statistics record. prepare_start checks the prompt and the capacity
 * and restores a snapshot; the subclass then feeds the prompt. Every draw comes from
 * counter_uniform, which depends only on its arguments, and every accepted delta passes through
 * account for timing. close clears the model once it has been started, and finish closes before
 * flushing the stream.
 */
#include "brain/generation/generation.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "brain/model/llama_text_model.h"
#include "brain/model/snapshot_store.h"
#include "brain/sampling/gemma_policy.h"
#include "platform/steady_clock.h"
#include "text/code_units.h"

namespace pimlet::llama {

namespace {

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

// The mixer alternates xor-shifts with multiplications by odd constants, and each step is
// invertible, so distinct inputs always give distinct outputs.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

template <typename T>
T& admitted(T* pointer) {
  if (pointer == nullptr) throw std::invalid_argument("Invalid MTP generation admission");
  return *pointer;
}

bool is_separator(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// The counter is offset by a per-stream multiple of the constant, mixed, combined with the seed
// and mixed again. The top 53 bits times 2^-53 give the result, so the largest value is (2^53 - 1)
// / 2^53, just under 1.
double counter_uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t counter) {
  std::uint64_t x = counter + (stream + 1) * golden;
  x = mix(x);
  x = (x ^ seed) + golden;
  x = mix(x);
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

GenerationBase::GenerationBase(GenerationAdmission& admission)
    : model_(admitted(admission.model)),
      policy_(admitted(admission.policy)),
      stream_(admission.tokenizer, admission.end_tokens, admission.token_limit, admission.prefix, admission.game_kind),
      temperature_(admission.temperature),
      delivery_(admission.delivery),
      prefix_flag_(!admission.prefix.empty()),
      seed_(admission.seed),
      stats_(admission.stats != nullptr ? admission.stats : &own_stats_) {
  // The model must be empty at admission, and prepare_start checks this again.
  if (!std::isfinite(temperature_) || model_.size() != 0) {
    throw std::invalid_argument("Invalid MTP generation admission");
  }
  // A stamp the caller already set is kept, so every moment is measured from the caller's origin.
  if (stats_->start_stamp == 0) stats_->start_stamp = now_ns();
}

GenerationBase::~GenerationBase() { close(); }

std::int64_t GenerationBase::now_ns() { return platform::steady_ns(); }

double GenerationBase::now_ms() const { return ms_between(stats_->start_stamp, now_ns()); }

void GenerationBase::close() noexcept {
  // Before start the model is left untouched. closed_ is still set, so a later close or finish
  // does nothing.
  if (started_ && !closed_) {
    try {
      model_.clear();
    } catch (...) {
      // Closing must not throw; the next user of the model clears it again.
    }
  }
  closed_ = true;
}

void GenerationBase::prepare_start(const std::shared_ptr<const Snapshot::Entry>& snapshot,
                                   std::span<const std::int32_t> prompt) {
  if (started_ || closed_) throw std::logic_error("MTP generation already started/closed");
  stats_->start_ms = now_ms();
  if (prompt.empty() || prompt.size() > static_cast<std::size_t>(vocab_size)) {
    throw std::invalid_argument("Invalid MTP prompt length");
  }
  for (const std::int32_t id : prompt) {
    // The unsigned cast turns a negative id into a huge value, so one comparison rejects both
    // ends. For example, -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(id) >= static_cast<std::uint32_t>(vocab_size)) {
      throw std::invalid_argument("Invalid MTP prompt token");
    }
  }
  const std::int64_t limit = stream_.token_limit();
  // Example: a limit of 100, a 50-token prompt and a 200-token snapshot need a capacity of at
  // least 350. A limit of 0 or 1 reserves nothing.
  const std::int64_t reserve = limit < 2 ? 0 : limit;
  const std::int64_t held = snapshot ? snapshot->tokens() : 0;
  if (model_.size() != 0 || model_.capacity() < static_cast<std::int64_t>(prompt.size()) + held + reserve) {
    throw std::invalid_argument("MTP context capacity exceeded");
  }
  if (snapshot) {
    auto* llama_model = dynamic_cast<LlamaTextModel*>(&model_);
    // A restore from host memory shows up as the store's counter moving during the restore. Models
    // that are not LlamaTextModel always report false.
    const std::uint64_t host_before = llama_model ? llama_model->store().host_restores() : 0;
    const std::int64_t begin = now_ns();
    model_.restore(snapshot);
    stats_->restore_ms = ms_between(begin, now_ns());
    stats_->restored_from_host = llama_model != nullptr && llama_model->store().host_restores() != host_before;
  }
}

void GenerationBase::check_can_step() const {
  if (!started_) throw std::logic_error("Start MTP generation before stepping");
}

const float* GenerationBase::policy_mask() const {
  return stream_.rule_flag() ? policy_.ban_mask() : policy_.rows_mask();
}

std::string GenerationBase::account(const std::string& delta) {
  const double now = now_ms();
  if (stats_->first_ms < 0) stats_->first_ms = now;
  // Counting stops at the ninth word, the only start that gets a stamp. in_word_ carries over
  // between deltas, so a word split across two deltas is counted once.
  for (std::size_t i = 0; i < delta.size() && words_ < 9;) {
    const auto c = static_cast<unsigned char>(delta[i]);
    if (is_separator(c)) {
      in_word_ = false;
      ++i;
    } else if (delivery_token_at(delta, i)) {  // a delivery token separates words like white space
      in_word_ = false;
      i += 3;
    } else {
      if (!in_word_) {
        ++words_;
        if (words_ > 8 && stats_->word9_ms < 0) stats_->word9_ms = now;
      }
      in_word_ = true;
      ++i;
    }
  }
  stats_->last_ms = now;
  return delta;
}

std::string GenerationBase::finish() {
  if (!started_) throw std::logic_error("Start MTP generation before finishing");
  // Once closed, finish returns nothing, not even bytes the stream still holds.
  if (closed_) return {};
  close();
  return stream_.finish();
}

}  // namespace pimlet::llama
