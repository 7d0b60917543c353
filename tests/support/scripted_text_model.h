#pragma once

// Text models for generation tests: one whose logits spell a chosen token list, and a wrapper that
// records every step another model takes and mirrors the tokens it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "brain/model/text_model.h"

namespace pimlet::test {

// Holding reply_start + k tokens, every logits row puts 0 at script[k] and -1000 everywhere else,
// so any sampler at a sane temperature picks script[k] unless a mask forbids it (then the allowed
// tokens all tie). Past the end of the script, and before reply_start, the peak is at `fallback`.
class ScriptedTextModel final : public llama::TextModel {
 public:
  static constexpr float low = -1000.0f;

  ScriptedTextModel(std::int32_t capacity, std::vector<std::int32_t> script, std::int32_t reply_start,
                    std::int32_t fallback);

  std::int32_t size() const override;
  std::int32_t capacity() const override;
  std::int32_t sliding_window() const override;
  void forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) override;
  const float* logits(std::int32_t row) override;
  void truncate(std::int32_t n) override;
  std::shared_ptr<const llama::Snapshot::Entry> save() override;
  void restore(std::shared_ptr<const llama::Snapshot::Entry> entry) override;
  void clear() override;
  void prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) override;
  void maintain(const std::function<bool()>& stop) override;
  llama::MemoryReport memory() override;

  void set_reply_start(std::int32_t start) { reply_start_ = start; }
  // Forwards after the first `count` throw std::runtime_error "scripted model failure".
  void fail_after(std::size_t count) { fail_after_ = count; }
  std::size_t forwards() const { return forwards_; }
  const std::vector<std::int32_t>& held() const { return tokens_; }

 private:
  class Entry;
  void fill(std::size_t row, std::size_t count);

  std::vector<std::int32_t> tokens_;
  std::int32_t capacity_;
  std::vector<std::int32_t> script_;
  std::int32_t reply_start_;
  std::int32_t fallback_;
  std::vector<float> rows_;  // max_verify_tokens rows
  std::int32_t row_count_ = 0;
  std::shared_ptr<const int> identity_;
  std::size_t forwards_ = 0;
  std::size_t fail_after_ = static_cast<std::size_t>(-1);
};

// Passes every operation to the wrapped model and writes down what was asked: the size and logits
// mode of each forward, and the token list the model holds (restores of snapshots it saved itself
// included).
class RecordingTextModel final : public llama::TextModel {
 public:
  struct Step {
    std::int32_t tokens = 0;
    llama::LogitsMode mode = llama::LogitsMode::none;
    bool operator==(const Step&) const = default;
  };

  explicit RecordingTextModel(llama::TextModel& inner) : inner_(inner) {}

  std::int32_t size() const override { return inner_.size(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  std::int32_t sliding_window() const override { return inner_.sliding_window(); }
  void forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) override;
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t n) override;
  std::shared_ptr<const llama::Snapshot::Entry> save() override;
  void restore(std::shared_ptr<const llama::Snapshot::Entry> entry) override;
  void clear() override;
  void prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) override;
  void maintain(const std::function<bool()>& stop) override { inner_.maintain(stop); }
  llama::MemoryReport memory() override { return inner_.memory(); }

  const std::vector<Step>& steps() const { return steps_; }
  const std::vector<std::int32_t>& held() const { return held_; }
  std::size_t truncations() const { return truncations_; }
  std::size_t restores() const { return restores_; }
  void reset_counts();

 private:
  llama::TextModel& inner_;
  std::vector<Step> steps_;
  std::vector<std::int32_t> held_;
  struct Saved {
    std::weak_ptr<const llama::Snapshot::Entry> entry;  // tells a reused address from the original
    std::vector<std::int32_t> tokens;
  };
  std::map<const llama::Snapshot::Entry*, Saved> saved_;
  std::size_t truncations_ = 0;
  std::size_t restores_ = 0;
};

}  // namespace pimlet::test
