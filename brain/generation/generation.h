#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brain/generation/gemma_stream.h"
#include "brain/model/text_model.h"
#include "brain/sampling/gemma_tokenizer.h"

namespace pimlet {
class GemmaPolicy;
}

namespace pimlet::llama {

// A draw in [0, 1) that depends only on (seed, stream, counter): the n-th token of a reply uses
// counter n - 1 whatever generator made it. Stream 0 serves the target, stream 1 the drafter.
double counter_uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t counter);

// What a generator fills. Times are milliseconds on the steady clock: moments measured from the
// start stamp, durations from their own begin.
struct GenerationStats {
  std::string label;
  std::int64_t start_stamp = 0;  // steady-clock nanoseconds; 0: the generator sets it to now
  double restore_ms = 0;
  bool restored_from_host = false;
  double start_ms = -1;
  double prefill_ms = 0;
  double first_ms = -1;
  double word9_ms = -1;
  double last_ms = 0;
  std::uint64_t tokens = 0;
  double decode_ms = 0;
  double sample_us = 0;
  std::uint64_t verify_count = 0;
  std::uint64_t accepted_drafts = 0;
  bool speculative = false;
};

// How the chat turn configures a generator. The tokenizer is a shared handle, so it has no default:
// build the record with designated initialisers.
struct GenerationAdmission {
  TextModel* model = nullptr;     // the session's model, empty; not owned
  GemmaPolicy* policy = nullptr;  // not owned
  GemmaTokenizer tokenizer;
  std::span<const std::int32_t> end_tokens;  // 1..8 ids
  std::int32_t token_limit = 0;              // 0..262,144
  double temperature = 0;
  bool delivery = false;  // the reply opens with a delivery token
  std::uint64_t seed = 0;
  std::string prefix{};                     // "ACT:" for a prefilled action reply, else empty
  std::int32_t game_kind = 0;               // 0 jar, 1 companion web game, 2 office escape game
  GenerationStats* stats = nullptr;         // null: the generator's own record
  std::vector<std::string> action_words{};  // kinds the action grammar accepts besides the letters
};

// One reply's generation: start once, step until the stream finishes, finish once.
class Generator {
 public:
  virtual ~Generator() = default;
  // Restores the snapshot (when given), feeds the prompt and returns the prefix text.
  virtual std::string start(std::shared_ptr<const Snapshot::Entry> snapshot, std::span<const std::int32_t> prompt) = 0;
  // One token's text. stop may be set from any thread; null never stops.
  virtual std::string step(const std::atomic<bool>* stop) = 0;
  virtual std::string finish() = 0;
  virtual GemmaStream& stream() = 0;
};

// What the target-only and the speculative generator share: admission, statistics, draws, the
// checks and restore of start, the accounting of every accepted token, and the closing rules (the
// model is empty before start and after the generation closes).
class GenerationBase : public Generator {
 public:
  ~GenerationBase() override;
  GenerationBase(const GenerationBase&) = delete;
  GenerationBase& operator=(const GenerationBase&) = delete;

  std::string finish() override;
  GemmaStream& stream() override { return stream_; }
  const GenerationStats& stats() const { return *stats_; }

 protected:
  explicit GenerationBase(GenerationAdmission& admission);

  // Checks of start and the snapshot restore; the caller then marks started and feeds the prompt.
  void prepare_start(const std::shared_ptr<const Snapshot::Entry>& snapshot, std::span<const std::int32_t> prompt);
  // The next target draw (stream 0): uses the counter, then moves it on.
  double draw() { return counter_uniform(seed_, 0, draw_counter_++); }
  // The stream's delta plus first-token, word and last-token times.
  std::string account(const std::string& delta);
  // The policy mask the stream's rule flag asks for.
  const float* policy_mask() const;
  void close() noexcept;
  void check_can_step() const;
  double now_ms() const;
  static std::int64_t now_ns();
  static double ms_between(std::int64_t begin, std::int64_t end) { return static_cast<double>(end - begin) / 1e6; }

  TextModel& model_;
  GemmaPolicy& policy_;
  GemmaStream stream_;
  double temperature_;
  bool delivery_;
  bool prefix_flag_;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t seed_;
  std::uint64_t draw_counter_ = 0;
  std::optional<std::int32_t> pending_;
  GenerationStats own_stats_;
  GenerationStats* stats_;
  int words_ = 0;
  bool in_word_ = false;
};

}  // namespace pimlet::llama
