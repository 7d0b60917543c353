#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brain/generation/mtp_drafter.h"

struct llama_model;
struct llama_context;
struct llama_batch;

namespace pimlet::llama {

class LlamaModel;

// The "gemma4-assistant" drafter on llama.cpp: a second context that shares the target context's
// cache and proposes one token per call from the target's last hidden state.
class LlamaMtpDrafter final : public MtpDrafter {
 public:
  // Loads the drafter GGUF at path (UTF-8) beside the loaded target, checks that it matches,
  // switches both contexts into next-n embeddings mode and warms the pair up.
  LlamaMtpDrafter(const LlamaModel& target, const std::string& path);
  ~LlamaMtpDrafter() override;
  LlamaMtpDrafter(const LlamaMtpDrafter&) = delete;
  LlamaMtpDrafter& operator=(const LlamaMtpDrafter&) = delete;

  const float* draft(std::int32_t token, std::int32_t hidden_row, std::int32_t position) override;

  std::uint64_t draft_count() const { return draft_count_; }
  double draft_ms() const { return draft_ms_; }
  std::int32_t embedding_width() const { return width_; }
  std::int32_t vocabulary_size() const { return vocab_size_; }
  std::int32_t nextn_layers() const { return nextn_layers_; }
  double load_ms() const { return load_ms_; }
  double warm_up_ms() const { return warm_up_ms_; }
  std::uint64_t device_bytes() const { return device_bytes_; }

 private:
  void warm_up();
  void release() noexcept;

  std::uint64_t draft_count_ = 0;
  double draft_ms_ = 0;
  const LlamaModel& target_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  llama_context* target_context_ = nullptr;
  std::unique_ptr<llama_batch> batch_;
  std::vector<std::int32_t> batch_tokens_;  // the embedding batch has no token array of its own
  std::int32_t width_ = 0;
  std::int32_t vocab_size_ = 0;
  std::int32_t nextn_layers_ = 0;
  double load_ms_ = 0;
  double warm_up_ms_ = 0;
  std::uint64_t device_bytes_ = 0;
};

// Builds the drafter, or logs "[llama] mtp drafter unavailable: " with the reason through the
// target's log sink and returns none, so that the session runs on the target alone.
std::unique_ptr<LlamaMtpDrafter> make_mtp_drafter(const LlamaModel& target, const std::string& path);

}  // namespace pimlet::llama
