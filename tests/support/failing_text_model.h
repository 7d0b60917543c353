/*
 * Only forward is intercepted, and every other member of the model interface goes straight to the
 * wrapped model, so cache, snapshot and memory calls keep working while forwards fail.
 */
#pragma once

// Passes every operation to the wrapped model; once armed, the next `count` forwards throw
// std::runtime_error "device lost" instead, as a model whose device or memory gives out midway.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "brain/model/text_model.h"

namespace pimlet::test {

class FailingTextModel final : public llama::TextModel {
 public:
  // Holds a reference only, so the wrapped model must outlive this wrapper.
  explicit FailingTextModel(llama::TextModel& inner) : inner_(inner) {}

  // Replaces any count still pending instead of adding to it, and 0 disarms.
  void fail_next(std::size_t count) { failures_ = count; }
  std::size_t failures_left() const { return failures_; }

  std::int32_t size() const override { return inner_.size(); }
  std::int32_t capacity() const override { return inner_.capacity(); }
  std::int32_t sliding_window() const override { return inner_.sliding_window(); }
  void forward(std::span<const std::int32_t> tokens, llama::LogitsMode mode) override {
    if (failures_ != 0) {
      --failures_;
      // The throw comes before the inner forward, so a failed call leaves the wrapped model's
      // state as it was.
      throw std::runtime_error("device lost");
    }
    inner_.forward(tokens, mode);
  }
  const float* logits(std::int32_t row) override { return inner_.logits(row); }
  void truncate(std::int32_t n) override { inner_.truncate(n); }
  std::shared_ptr<const llama::Snapshot::Entry> save() override { return inner_.save(); }
  void restore(std::shared_ptr<const llama::Snapshot::Entry> entry) override { inner_.restore(std::move(entry)); }
  void clear() override { inner_.clear(); }
  void prefill_image(std::span<const std::int32_t> tokens, const llama::ImageInput& image) override {
    inner_.prefill_image(tokens, image);
  }
  void maintain(const std::function<bool()>& stop) override { inner_.maintain(stop); }
  llama::MemoryReport memory() override { return inner_.memory(); }

 private:
  llama::TextModel& inner_;
  std::size_t failures_ = 0;
};

}  // namespace pimlet::test
