#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brain/model/text_model.h"

namespace pimlet::llama {

// A deterministic stand-in for the Gemma model: its logits depend only on the number of tokens
// held and the last eight of them, so the whole brain runs (and replays prompts) without weights.
class FakeTextModel final : public TextModel {
 public:
  // Width of the image embeddings that prefill_image accepts.
  static constexpr std::int32_t image_width = 3840;

  explicit FakeTextModel(std::int64_t capacity);
  ~FakeTextModel() override;

  std::int32_t size() const override;
  std::int32_t capacity() const override;
  std::int32_t sliding_window() const override;
  void forward(std::span<const std::int32_t> tokens, LogitsMode mode) override;
  const float* logits(std::int32_t row) override;
  void truncate(std::int32_t n) override;
  std::shared_ptr<const Snapshot::Entry> save() override;
  void restore(std::shared_ptr<const Snapshot::Entry> entry) override;
  void clear() override;
  void prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) override;
  void maintain(const std::function<bool()>& stop) override;
  MemoryReport memory() override;

 private:
  // Only its address matters: it tells this model's snapshots from every other model's.
  struct Identity {
    char unused = 0;
  };
  class Entry;
  struct AlignedFree {
    void operator()(float* p) const;
  };

  void drop_logits();

  std::vector<std::int32_t> tokens_;
  std::int32_t capacity_ = 0;
  std::unique_ptr<float[], AlignedFree> buffer_;  // 8 rows, enough for the largest verify step
  LogitsMode mode_ = LogitsMode::none;
  std::int32_t rows_ = 0;
  std::shared_ptr<const Identity> identity_;
};

}  // namespace pimlet::llama
