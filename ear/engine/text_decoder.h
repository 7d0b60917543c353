#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ear/engine/token_table.h"

struct llama_model;
struct llama_context;
typedef struct ggml_backend_device* ggml_backend_dev_t;

namespace pimlet::ear {

struct DecoderConfig {
  std::string path;
  ggml_backend_dev_t device = nullptr;  // none: the CPU
  std::uint64_t token_budget = 0;       // context positions, 1 to 4096
  std::string kv_type = "auto";         // "auto", "bf16" or "f16"
  std::int32_t threads = 4;
  std::int32_t batch = 512;  // 64 to 4096
};

// One llama_decode call of a batched feed: `rows` embeddings from row `first`; `logits` marks the
// very last row of the whole feed.
struct FeedChunk {
  std::uint64_t first = 0;
  std::uint64_t rows = 0;
  bool logits = false;
};
std::vector<FeedChunk> feed_chunks(std::uint64_t count, std::uint64_t batch, bool logits);

// Whether flash attention of the decoder's shape runs on the device for the KV type (a ggml type);
// without a device, exactly for f16 and bf16.
bool flash_attention_supported(ggml_backend_dev_t device, int kv_type, std::int32_t batch);

// The recogniser's text decoder on llama.cpp, fed embeddings only with explicit positions. It keeps
// the prompt head (at most 256 tokens) in sequence 0 between transcriptions. Not thread-safe.
class TextDecoder {
 public:
  TextDecoder(const DecoderConfig& config, const TokenTable& table);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Makes the ids the active head of sequence 0: true when the saved prefix was reused.
  bool restore_prefix(std::span<const std::int32_t> ids);
  // Appends embeddings after the active positions; the logits of the last one (vocabulary floats).
  const float* decode(const float* embeddings, std::uint64_t count);
  void decode_embeddings(const float* embeddings, std::uint64_t count, std::uint64_t start, bool logits);
  void drop_prefix();
  // Trims sequence 0 back to the saved prefix (or clears it when llama.cpp refuses the trim) and
  // makes nothing active.
  void release();

  std::uint64_t token_budget() const { return token_budget_; }
  std::uint64_t active_length() const { return active_length_; }
  std::uint64_t saved_prefix_length() const { return saved_length_; }
  std::uint64_t prefix_hits() const { return prefix_hits_; }
  std::int32_t width() const { return width_; }
  std::int32_t vocabulary() const { return vocabulary_; }
  std::int32_t key_length() const { return key_length_; }
  const std::string& kv_type_name() const { return kv_type_name_; }
  bool flash_attention() const { return flash_attention_; }
  float* scratch() { return scratch_.data(); }
  std::uint64_t scratch_rows() const { return scratch_.size() / static_cast<std::uint64_t>(width_); }

 private:
  void clear_sequence();

  const TokenTable& table_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  std::uint64_t token_budget_;
  std::uint64_t active_length_ = 0;
  std::uint64_t saved_length_ = 0;
  std::uint64_t prefix_hits_ = 0;
  std::uint64_t batch_;
  std::int32_t width_ = 0;
  std::int32_t vocabulary_ = 0;
  std::int32_t layers_ = 0;
  std::int32_t kv_heads_ = 0;
  std::int32_t key_length_ = 0;
  std::string kv_type_name_;
  bool flash_attention_ = false;
  std::vector<std::int32_t> saved_prefix_;
  std::vector<float> scratch_;
  // The batch arrays, reused by every feed.
  std::int32_t positions_per_token_ = 1;
  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> seq_counts_;
  std::vector<std::int32_t> seq_ids_;
  std::vector<std::int32_t*> seq_id_pointers_;
  std::vector<std::int8_t> logit_flags_;
  const float* last_logits_ = nullptr;
};

// After every transcription, success or failure: back to the idle cache.
inline void release_decoder_cache(TextDecoder& decoder) { decoder.release(); }

}  // namespace pimlet::ear
