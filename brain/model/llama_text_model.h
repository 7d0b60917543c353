#pragma once

#include <cstdint>
#include <memory>

#include "brain/model/text_model.h"

struct llama_context;
struct llama_batch;

namespace pimlet::llama {

class LlamaModel;
class SnapshotStore;

// The Gemma model on llama.cpp as a TextModel. Every token goes into sequence 0 of the loaded
// model's context; the other sequences belong to the snapshot store. Brain worker thread only.
class LlamaTextModel final : public TextModel {
 public:
  explicit LlamaTextModel(const LlamaModel& model);
  ~LlamaTextModel() override;
  LlamaTextModel(const LlamaTextModel&) = delete;
  LlamaTextModel& operator=(const LlamaTextModel&) = delete;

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

  const LlamaModel& model() const { return model_; }
  SnapshotStore& store() { return *store_; }
  const SnapshotStore& store() const { return *store_; }

 private:
  void fill(std::int32_t entry, std::int32_t token, std::int32_t position, bool logits);
  void decode_step(std::int32_t n, const float* embeddings);
  void reset();

  const LlamaModel& model_;
  llama_context* context_;
  std::int32_t capacity_;
  std::unique_ptr<SnapshotStore> store_;
  std::unique_ptr<llama_batch> batch_;  // 512 entries, allocated once
  std::int32_t position_ = 0;
  std::int32_t logit_rows_ = 0;
  bool clear_pending_ = false;  // sequence 0 still holds cells of a deferred clear
  LogitsMode logits_mode_ = LogitsMode::none;
};

}  // namespace pimlet::llama
