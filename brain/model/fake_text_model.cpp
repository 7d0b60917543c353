/*
 * Imitates the text model with a token list and a hash. Each logits row comes from hashing the
 * held-token count and up to the last eight held ids, so the same history always gives the same
 * row. forward appends tokens and writes rows into one aligned buffer, and logits hands those rows
 * out. truncate, restore, clear and prefill_image reset the token list and invalidate the rows. A
 * snapshot copies the token list and shares an identity object whose address ties it to the model
 * that made it.
 */
#include "brain/model/fake_text_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace pimlet::llama {
namespace {

constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;
// One logits row is vocab_size floats wide.
constexpr std::size_t row_floats = static_cast<std::size_t>(vocab_size);
constexpr std::size_t buffer_rows = static_cast<std::size_t>(max_verify_tokens);

// The SplitMix64 finaliser.
std::uint64_t mix(std::uint64_t x) {
  // Each xor-shift-then-multiply round spreads every input bit over the output. Equal inputs
  // always give equal outputs.
  std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The row that follows the held tokens.
void fill_logits(std::span<const std::int32_t> held, float* row) {
  // The hash is seeded from the held count, so the same trailing tokens at different lengths give
  // different rows.
  const std::uint64_t count = held.size();
  std::uint64_t h = mix(count + golden_gamma);
  // At most the last eight ids feed the hash, and fewer when fewer are held; for example, three
  // held tokens hash ids 0 to 2.
  const std::size_t last = std::min<std::size_t>(held.size(), 8);
  for (std::size_t i = held.size() - last; i < held.size(); ++i) {
    // Passing through uint32 maps a negative id to its 32-bit pattern rather than a sign-extended
    // 64-bit one.
    const auto id = static_cast<std::uint64_t>(static_cast<std::uint32_t>(held[i]));
    h = mix((h ^ id) + golden_gamma);
  }
  for (std::size_t i = 0; i < row_floats; ++i) {
    const std::uint64_t u = mix(h + golden_gamma + i) >> 40;
    // The top 24 bits of a per-index hash, times 2^-24, give a value in [0, 1); times 50 minus 30,
    // that becomes a logit in [-30, 20).
    row[i] = static_cast<float>(u) * 0x1p-24f * 50.0f - 30.0f;
  }
}

}  // namespace

class FakeTextModel::Entry final : public Snapshot::Entry {
 public:
  Entry(std::vector<std::int32_t> tokens, std::shared_ptr<const Identity> owner)
      : tokens_(std::move(tokens)), owner_(std::move(owner)) {}
  std::int32_t tokens() const override { return static_cast<std::int32_t>(tokens_.size()); }
  // Four bytes per held token, the size of the stored ids.
  std::uint64_t bytes() const override { return 4u * static_cast<std::uint64_t>(tokens_.size()); }

  const std::vector<std::int32_t>& ids() const { return tokens_; }
  const Identity* owner() const { return owner_.get(); }

 private:
  std::vector<std::int32_t> tokens_;
  std::shared_ptr<const Identity> owner_;  // kept alive so an entry outliving its model stays foreign
};

// Memory from aligned_alloc is returned with std::free.
void FakeTextModel::AlignedFree::operator()(float* p) const { std::free(p); }

FakeTextModel::FakeTextModel(std::int64_t capacity) {
  constexpr std::size_t bytes = buffer_rows * row_floats * sizeof(float);
  // Rows start on 32-byte boundaries; a null result throws bad_alloc before buffer_ takes
  // ownership.
  auto* raw = static_cast<float*>(std::aligned_alloc(32, bytes));
  if (raw == nullptr) throw std::bad_alloc();
  buffer_.reset(raw);
  std::memset(raw, 0, bytes);
  identity_ = std::make_shared<const Identity>();
  // The capacity is checked before it is narrowed to 32 bits.
  check_capacity(capacity);
  capacity_ = static_cast<std::int32_t>(capacity);
  // Reserving the capacity up front lets forward append within capacity without reallocating.
  tokens_.reserve(static_cast<std::size_t>(capacity_));
}

FakeTextModel::~FakeTextModel() = default;

std::int32_t FakeTextModel::size() const { return static_cast<std::int32_t>(tokens_.size()); }
std::int32_t FakeTextModel::capacity() const { return capacity_; }
std::int32_t FakeTextModel::sliding_window() const { return 1024; }

void FakeTextModel::drop_logits() {
  // Until the next forward or prefill that asks for rows, logits() throws.
  mode_ = LogitsMode::none;
  rows_ = 0;
}

void FakeTextModel::forward(std::span<const std::int32_t> tokens, LogitsMode mode) {
  check_step(tokens, mode, size(), capacity_);
  drop_logits();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens_.push_back(tokens[i]);
    // In all mode, row i is hashed from the history including token i, so it predicts token i+1.
    if (mode == LogitsMode::all) fill_logits(tokens_, buffer_.get() + i * row_floats);
  }
  // In last mode a single row, hashed from the full history, goes at the start of the buffer.
  if (mode == LogitsMode::last) fill_logits(tokens_, buffer_.get());
  mode_ = mode;
  // Row counts: all gives one row per token, last gives 1, and none gives 0.
  rows_ = mode == LogitsMode::all ? static_cast<std::int32_t>(tokens.size()) : mode == LogitsMode::last ? 1 : 0;
}

const float* FakeTextModel::logits(std::int32_t row) {
  // Row -1 means the last row. Anything outside [-1, rows_), or any call after a none-mode step,
  // throws.
  if (mode_ == LogitsMode::none || row < -1 || row >= rows_) throw std::logic_error("Gemma logits unavailable");
  // For example, after an all-mode step of 3 tokens, row -1 resolves to row 2.
  const std::int32_t index = row == -1 ? rows_ - 1 : row;
  return buffer_.get() + static_cast<std::size_t>(index) * row_floats;
}

void FakeTextModel::truncate(std::int32_t n) {
  if (n < 0 || n > size()) throw std::invalid_argument("Invalid Gemma truncation");
  // Keeps the first n tokens. Even n equal to size() drops the current logits.
  tokens_.resize(static_cast<std::size_t>(n));
  drop_logits();
}

std::shared_ptr<const Snapshot::Entry> FakeTextModel::save() {
  return std::make_shared<const Entry>(tokens_, identity_);
}

void FakeTextModel::restore(std::shared_ptr<const Snapshot::Entry> entry) {
  if (!entry) throw std::invalid_argument("Empty Gemma snapshot");
  const auto* mine = dynamic_cast<const Entry*>(entry.get());
  // The identity address check rejects entries from any other instance, including another
  // FakeTextModel.
  if (mine == nullptr || mine->owner() != identity_.get())
    throw std::invalid_argument("Gemma snapshot belongs to another model");
  tokens_.assign(mine->ids().begin(), mine->ids().end());
  drop_logits();
}

void FakeTextModel::clear() {
  tokens_.clear();
  drop_logits();
}

void FakeTextModel::prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) {
  check_image_prefill(tokens, image, size() != 0, image_width, capacity_);
  // The image prefill replaces the whole token list, then computes one last-position row.
  tokens_.assign(tokens.begin(), tokens.end());
  fill_logits(tokens_, buffer_.get());
  mode_ = LogitsMode::last;
  rows_ = 1;
}

void FakeTextModel::maintain(const std::function<bool()>&) {}

MemoryReport FakeTextModel::memory() {
  MemoryReport report;
  // Reports four bytes per capacity slot as kv; the other fields keep their defaults.
  report.kv = 4u * static_cast<std::uint64_t>(capacity_);
  return report;
}

}  // namespace pimlet::llama
