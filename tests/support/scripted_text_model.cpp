/*
 * Implements the two test text models. ScriptedTextModel keeps only a token list and a fixed block
 * of logits rows. Each forward appends tokens and refills one row per requested position with a
 * single zero peak, chosen from the script by how many tokens are held; it also counts forwards so
 * that a test can make later ones throw. Snapshots copy the token list and carry a shared
 * identity, so only the model that saved one can restore it. RecordingTextModel passes every call
 * to its inner model while logging step sizes and modes, and mirrors the held tokens, looking
 * saved lists up by snapshot address on restore.
 */
#include "tests/support/scripted_text_model.h"

#include <algorithm>
#include <stdexcept>

namespace pimlet::test {

namespace {
// One row spans the whole vocabulary.
constexpr std::size_t row_floats = static_cast<std::size_t>(llama::vocab_size);
}

// Snapshot entry for ScriptedTextModel: a copy of the tokens, with bytes() counting four per
// token, and owner_ sharing the saving model's identity_.
class ScriptedTextModel::Entry final : public llama::Snapshot::Entry {
 public:
  Entry(std::vector<std::int32_t> tokens, std::shared_ptr<const int> owner)
      : tokens_(std::move(tokens)), owner_(std::move(owner)) {}
  std::int32_t tokens() const override { return static_cast<std::int32_t>(tokens_.size()); }
  std::uint64_t bytes() const override { return 4u * tokens_.size(); }
  std::vector<std::int32_t> tokens_;
  std::shared_ptr<const int> owner_;
};

ScriptedTextModel::ScriptedTextModel(std::int32_t capacity, std::vector<std::int32_t> script, std::int32_t reply_start,
                                     std::int32_t fallback)
    : capacity_(capacity),
      script_(std::move(script)),
      reply_start_(reply_start),
      fallback_(fallback),
      rows_(static_cast<std::size_t>(llama::max_verify_tokens) * row_floats, low),
      identity_(std::make_shared<const int>(0)) {
  llama::check_capacity(capacity);
}

std::int32_t ScriptedTextModel::size() const { return static_cast<std::int32_t>(tokens_.size()); }
std::int32_t ScriptedTextModel::capacity() const { return capacity_; }
std::int32_t ScriptedTextModel::sliding_window() const { return 1024; }

// Row row takes its peak from script entry count - reply_start_, where count is the number of
// tokens held after that position. For example, with reply_start 10 and script {7, 8}, 11 tokens
// held gives k = 1 and a peak at 8; 9 or 12 tokens held fall to fallback_.
void ScriptedTextModel::fill(std::size_t row, std::size_t count) {
  float* out = rows_.data() + row * row_floats;
  std::fill(out, out + row_floats, low);
  const auto k = static_cast<std::int64_t>(count) - reply_start_;
  const std::int32_t peak =
      k >= 0 && k < static_cast<std::int64_t>(script_.size()) ? script_[static_cast<std::size_t>(k)] : fallback_;
  out[peak] = 0.0f;
}

void ScriptedTextModel::forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) {
  llama::check_step(tokens, mode, size(), capacity_);
  row_count_ = 0;
  // row_count_ is zeroed before the failure test, so a failed forward leaves no readable rows and
  // appends no tokens, yet it still advances forwards_. With fail_after(2), forwards 0 and 1 run
  // and every later one throws.
  if (forwards_++ >= fail_after_) throw std::runtime_error("scripted model failure");
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens_.push_back(tokens[i]);
    // With all, row i is filled right after its token is appended, so it reflects the prefix
    // ending at that token; with last, only row 0 is filled, once, for the whole list.
    if (mode == llama::LogitsMode::all) fill(i, tokens_.size());
  }
  if (mode == llama::LogitsMode::last) fill(0, tokens_.size());
  // Any other mode leaves no rows, so logits throws until the next forward.
  row_count_ = mode == llama::LogitsMode::all ? static_cast<std::int32_t>(tokens.size())
                                              : (mode == llama::LogitsMode::last ? 1 : 0);
}

const float* ScriptedTextModel::logits(std::int32_t row) {
  // Row -1 means the last row filled. truncate, restore and clear all zero row_count_, so rows can
  // only be read straight after a forward.
  if (row_count_ == 0 || row < -1 || row >= row_count_) throw std::logic_error("Gemma logits unavailable");
  const std::int32_t index = row == -1 ? row_count_ - 1 : row;
  return rows_.data() + static_cast<std::size_t>(index) * row_floats;
}

void ScriptedTextModel::truncate(std::int32_t n) {
  if (n < 0 || n > size()) throw std::invalid_argument("Invalid Gemma truncation");
  tokens_.resize(static_cast<std::size_t>(n));
  row_count_ = 0;
}

std::shared_ptr<const llama::Snapshot::Entry> ScriptedTextModel::save() {
  return std::make_shared<const Entry>(tokens_, identity_);
}

void ScriptedTextModel::restore(std::shared_ptr<const llama::Snapshot::Entry> entry) {
  if (!entry) throw std::invalid_argument("Empty Gemma snapshot");
  const auto* own = dynamic_cast<const Entry*>(entry.get());
  // Rejects entries of another class, as well as entries saved by another ScriptedTextModel, since
  // each model allocates its own identity_.
  if (own == nullptr || own->owner_ != identity_) {
    throw std::invalid_argument("Gemma snapshot belongs to another model");
  }
  tokens_ = own->tokens_;
  row_count_ = 0;
}

void ScriptedTextModel::clear() {
  tokens_.clear();
  row_count_ = 0;
}

void ScriptedTextModel::prefill_image(std::span<const std::int32_t>, const llama::ImageInput&) {
  throw std::logic_error("ScriptedTextModel has no image input");
}

void ScriptedTextModel::maintain(const std::function<bool()>&) {}

llama::MemoryReport ScriptedTextModel::memory() { return {}; }

// The step is logged before inner_ runs, so failed forwards still appear in steps(); held_ grows
// only after inner_ returns, so a throw leaves it unchanged.
void RecordingTextModel::forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) {
  steps_.push_back({static_cast<std::int32_t>(tokens.size()), mode});
  inner_.forward(tokens, mode);
  held_.insert(held_.end(), tokens.begin(), tokens.end());
}

void RecordingTextModel::truncate(std::int32_t n) {
  inner_.truncate(n);
  held_.resize(static_cast<std::size_t>(n));
  ++truncations_;
}

std::shared_ptr<const llama::Snapshot::Entry> RecordingTextModel::save() {
  auto entry = inner_.save();
  // Keyed by the entry's address. The weak pointer lets restore tell this entry apart from a later
  // one allocated at the same address after this one was freed.
  saved_[entry.get()] = {entry, held_};
  return entry;
}

void RecordingTextModel::restore(std::shared_ptr<const llama::Snapshot::Entry> entry) {
  inner_.restore(entry);
  ++restores_;
  const auto it = saved_.find(entry.get());
  // An unknown entry, or one whose original has expired, fills held_ with -1 per token so that its
  // length still matches the model.
  if (it != saved_.end() && it->second.entry.lock() == entry) {
    held_ = it->second.tokens;
  } else {
    held_.assign(static_cast<std::size_t>(entry->tokens()), -1);  // not saved through this wrapper
  }
}

void RecordingTextModel::clear() {
  inner_.clear();
  held_.clear();
}

void RecordingTextModel::prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) {
  inner_.prefill_image(tokens, image);
  // An image prefill replaces the held list with the given tokens instead of appending to it.
  held_.assign(tokens.begin(), tokens.end());
}

// Clears only the step log and counters; held_ and the saved lists stay.
void RecordingTextModel::reset_counts() {
  steps_.clear();
  truncations_ = 0;
  restores_ = 0;
}

}  // namespace pimlet::test
