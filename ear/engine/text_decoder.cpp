/*
 * Loads a text decoder GGUF through llama.cpp, checks its width and vocabulary, picks the KV cache
 * type and flash-attention mode, and feeds embedding rows into sequence 0 with explicit positions.
 * A transcription calls restore_prefix on an empty active cache, then one or more decode calls
 * that append rows and return the last row's logits, then release. restore_prefix and release
 * share the saved prefix and the active length. release trims the cache back to the saved prefix,
 * so the next restore_prefix with the same ids reuses those rows without decoding them again.
 * decode_embeddings splits each feed into batch-sized llama_decode calls using per-row arrays
 * reused across calls.
 */
#include "ear/engine/text_decoder.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "ear/engine/decoder_header.h"
#include "ear/engine/ear_backends.h"
#include "ear/engine/mlx_a8_check.h"

namespace pimlet::ear {
namespace {

constexpr std::int32_t kWidth = 1024;
constexpr std::int32_t kVocabulary = 151936;
// The longest prefix that is kept between transcriptions; it also caps the scratch rows.
constexpr std::uint64_t kSavedPrefixLimit = 256;

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// Reads a metadata string of at most limit characters into a NUL-terminated buffer; a negative
// result means the key is absent, and that throws.
std::string meta_string(const llama_model* model, const std::string& key, std::size_t limit) {
  std::vector<char> buffer(limit + 1);
  if (llama_model_meta_val_str(model, key.c_str(), buffer.data(), buffer.size()) < 0) {
    throw std::runtime_error("ear decoder GGUF lacks " + key);
  }
  return buffer.data();
}

}  // namespace

// Example: count 1100 with batch 512 gives rows 0–511, 512–1023 and 1024–1099, and only the last
// chunk carries logits when they are asked for; count 0 gives no chunks.
std::vector<FeedChunk> feed_chunks(std::uint64_t count, std::uint64_t batch, bool logits) {
  std::vector<FeedChunk> chunks;
  for (std::uint64_t first = 0; first < count; first += batch) {
    const std::uint64_t rows = std::min(batch, count - first);
    chunks.push_back({first, rows, logits && first + rows == count});
  }
  return chunks;
}

bool flash_attention_supported(ggml_backend_dev_t device, int kv_type, std::int32_t batch) {
  const auto type = static_cast<ggml_type>(kv_type);
  if (device == nullptr) return type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
  // The context only describes tensors (no_alloc is true), so no data is allocated and nothing is
  // computed.
  ggml_init_params params{64 * ggml_tensor_overhead() + 4096, nullptr, true};
  const std::unique_ptr<ggml_context, ContextFree> context(ggml_init(params));
  if (!context) return false;
  // The shape is checked with a single query row and again with a full batch; if either is
  // unsupported, the type is refused.
  for (const std::int32_t rows : {1, batch}) {
    ggml_tensor* q = ggml_new_tensor_4d(context.get(), GGML_TYPE_F32, 128, rows, 16, 1);
    ggml_tensor* k = ggml_new_tensor_4d(context.get(), type, 128, 1024, 8, 1);
    ggml_tensor* v = ggml_new_tensor_4d(context.get(), type, 128, 1024, 8, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(context.get(), GGML_TYPE_F16, 1024, rows, 1, 1);
    ggml_tensor* node = ggml_flash_attn_ext(context.get(), q, k, v, mask, 1.0F, 0.0F, 0.0F);
    ggml_prec_set_acc(node, GGML_PREC_F32);
    if (!ggml_backend_dev_supports_op(device, node)) return false;
  }
  return true;
}

TextDecoder::TextDecoder(const DecoderConfig& config, const TokenTable& table)
    : table_(table), token_budget_(config.token_budget), batch_(static_cast<std::uint64_t>(config.batch)) {
  if (config.token_budget < 1 || config.token_budget > 4096) throw std::invalid_argument("invalid decoder token budget");
  if (config.batch < 64 || config.batch > 4096) throw std::invalid_argument("invalid decoder batch");
  load_backends_once();

  // A decoder holding mlx_a8 tensors is refused before loading unless the device passes the
  // self-test.
  if (read_decoder_header(config.path).mlx_a8_tensor_count > 0) {
    const MlxA8Check check = self_test_a8(config.device);
    if (!check.passed) {
      throw std::runtime_error("ear decoder " + config.path + " holds mlx_a8 weights, and " + check.describe() +
                               ": use decoder.gguf");
    }
  }

  llama_model_params model_params = llama_model_default_params();
  // llama.cpp takes a null-terminated device list; without a device the default list is used and
  // no layers are offloaded.
  ggml_backend_dev_t devices[2] = {config.device, nullptr};
  model_params.devices = config.device != nullptr ? devices : nullptr;
  model_params.n_gpu_layers = config.device != nullptr ? -1 : 0;
  model_params.split_mode = LLAMA_SPLIT_MODE_NONE;
  model_ = llama_model_load_from_file(config.path.c_str(), model_params);
  if (model_ == nullptr) throw std::runtime_error("ear decoder GGUF failed to load: " + config.path);
  // Any failure between loading the model and creating the context frees the model here, because
  // the destructor never runs for a throwing constructor.
  try {
    width_ = llama_model_n_embd(model_);
    vocabulary_ = llama_vocab_n_tokens(llama_model_get_vocab(model_));
    layers_ = llama_model_n_layer(model_);
    kv_heads_ = llama_model_n_head_kv(model_);
    const std::string architecture = meta_string(model_, "general.architecture", 31);
    const std::string key_length = meta_string(model_, architecture + ".attention.key_length", 63);
    key_length_ = static_cast<std::int32_t>(std::strtol(key_length.c_str(), nullptr, 10));
    // Width and vocabulary must match both the token table and the fixed constants, so table
    // embeddings and logits line up with the model.
    if (width_ != table.width() || width_ != kWidth || vocabulary_ != table.rows() || vocabulary_ != kVocabulary) {
      throw std::runtime_error("ear decoder GGUF is not the Qwen3-ASR 0.6B decoder");
    }
    ggml_type kv;
    // "auto" picks bf16 only when flash attention supports it, otherwise f16. Support is then
    // checked again for the chosen type, and when it is unsupported llama.cpp's auto mode decides.
    if (config.kv_type == "auto") {
      kv = flash_attention_supported(config.device, GGML_TYPE_BF16, config.batch) ? GGML_TYPE_BF16 : GGML_TYPE_F16;
    } else if (config.kv_type == "bf16") {
      kv = GGML_TYPE_BF16;
    } else if (config.kv_type == "f16") {
      kv = GGML_TYPE_F16;
    } else {
      throw std::invalid_argument("ear KV type must be auto, bf16 or f16");
    }
    flash_attention_ = flash_attention_supported(config.device, kv, config.batch);
    kv_type_name_ = kv == GGML_TYPE_BF16 ? "bf16" : "f16";

    llama_context_params params = llama_context_default_params();
    // The context holds the whole token budget, and batch and micro-batch both equal config.batch,
    // so each chunk from feed_chunks is one llama_decode.
    params.n_ctx = static_cast<std::uint32_t>(config.token_budget);
    params.n_batch = static_cast<std::uint32_t>(config.batch);
    params.n_ubatch = static_cast<std::uint32_t>(config.batch);
    params.n_seq_max = 1;
    params.n_outputs_max = 1;  // only the last row of a feed has logits
    params.n_threads = config.threads;
    params.n_threads_batch = config.threads;
    params.type_k = kv;
    params.type_v = kv;
    params.flash_attn_type = flash_attention_ ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_AUTO;
    params.embeddings = false;
    params.offload_kqv = true;
    params.no_perf = true;
    params.op_offload = true;
    context_ = llama_init_from_model(model_, params);
    if (context_ == nullptr) throw std::runtime_error("ear decoder context creation failed");
  } catch (...) {
    llama_model_free(model_);
    throw;
  }

  const llama_rope_type rope = llama_model_rope_type(model_);
  // Rope types 8 and 40 take four position values per token and all others take one; positions_ is
  // sized for a full batch in either layout.
  positions_per_token_ = static_cast<int>(rope) == 8 || static_cast<int>(rope) == 40 ? 4 : 1;
  positions_.resize(static_cast<std::size_t>(positions_per_token_) * batch_);
  seq_counts_.assign(batch_, 1);
  seq_ids_.assign(batch_, 0);
  seq_id_pointers_.resize(batch_);
  // Every row belongs to sequence 0 alone; the pointers stay valid because seq_ids_ is never
  // resized after this.
  for (std::size_t i = 0; i < batch_; ++i) seq_id_pointers_[i] = &seq_ids_[i];
  logit_flags_.resize(batch_);
  // Example: a budget of 4096 gives 256 rows of 1024 floats.
  scratch_.resize(static_cast<std::size_t>(width_) * std::min<std::uint64_t>(token_budget_, kSavedPrefixLimit));
}

TextDecoder::~TextDecoder() {
  // The context is freed before the model it was created from.
  llama_free(context_);
  llama_model_free(model_);
}

// Removes every position of sequence 0.
void TextDecoder::clear_sequence() { llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1); }

void TextDecoder::decode_embeddings(const float* embeddings, std::uint64_t count, std::uint64_t start, bool logits) {
  for (const FeedChunk& chunk : feed_chunks(count, batch_, logits)) {
    const auto n = static_cast<std::int32_t>(chunk.rows);
    for (std::int32_t i = 0; i < n; ++i) {
      const auto position = static_cast<std::int32_t>(start + chunk.first + static_cast<std::uint64_t>(i));
      // Positions are laid out as blocks of n values, one block per component: the first three
      // blocks hold the token's position and the fourth holds zero. Example: 2 rows starting at 5
      // with four components give 5, 6, 5, 6, 5, 6, 0, 0.
      for (std::int32_t j = 0; j < positions_per_token_; ++j) positions_[j * n + i] = j < 3 ? position : 0;
      logit_flags_[i] = chunk.logits && i == n - 1 ? 1 : 0;
    }
    llama_batch batch{};
    batch.n_tokens = n;
    // The chunk's rows start width floats per row past the feed's start; the const_cast is needed
    // because llama_batch takes a non-const pointer.
    batch.embd = const_cast<float*>(embeddings + chunk.first * static_cast<std::uint64_t>(width_));
    batch.pos = positions_.data();
    batch.n_seq_id = seq_counts_.data();
    batch.seq_id = seq_id_pointers_.data();
    batch.logits = logit_flags_.data();
    const std::int32_t result = llama_decode(context_, batch);
    if (result != 0) throw std::runtime_error("ear decoder llama_decode failed (" + std::to_string(result) + ")");
  }
}

bool TextDecoder::restore_prefix(std::span<const std::int32_t> ids) {
  // The saved rows can be reused only when sequence 0 holds nothing beyond them.
  if (active_length_ != 0) throw std::logic_error("prefix restore requires empty active cache");
  if (ids.empty() || ids.size() > token_budget_) throw std::invalid_argument("invalid prefix extent");
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= kVocabulary) throw std::invalid_argument("invalid prefix token");
  }
  // A match means sequence 0 still holds those rows from the last release, so only the lengths
  // change and no decode runs.
  if (saved_length_ > 0 && std::equal(ids.begin(), ids.end(), saved_prefix_.begin(), saved_prefix_.end())) {
    active_length_ = saved_length_;
    ++prefix_hits_;
    last_logits_ = nullptr;
    return true;
  }
  // With no active rows, drop_prefix also clears the whole sequence.
  drop_prefix();
  std::vector<float> wide;
  float* area = scratch_.data();
  // Prefixes longer than the scratch rows use a temporary buffer instead.
  if (ids.size() * static_cast<std::uint64_t>(width_) > scratch_.size()) {
    wide.resize(ids.size() * static_cast<std::size_t>(width_));
    area = wide.data();
  }
  table_.embed(ids, area);
  try {
    decode_embeddings(area, ids.size(), 0, false);
  } catch (...) {
    // Partly decoded rows are removed, so the cache is empty and the active length stays 0.
    clear_sequence();
    throw;
  }
  active_length_ = ids.size();
  last_logits_ = nullptr;
  // A prefix longer than the limit is decoded but not saved; the saved length stays 0, so release
  // clears the whole sequence and the next call decodes again.
  if (ids.size() <= std::min<std::uint64_t>(token_budget_, kSavedPrefixLimit)) {
    saved_prefix_.assign(ids.begin(), ids.end());
    saved_length_ = ids.size();
  }
  return false;
}

const float* TextDecoder::decode(const float* embeddings, std::uint64_t count) {
  // The subtraction cannot underflow because the active length never exceeds the budget. Example:
  // with a budget of 4096 and 4000 active, a count of 97 throws and 96 fills the budget exactly.
  if (count < 1 || token_budget_ - active_length_ < count) {
    throw std::length_error("transcription exceeds decoder budget");
  }
  decode_embeddings(embeddings, count, active_length_, true);
  active_length_ += count;
  // Index -1 asks for the last output row, which is the only row flagged.
  last_logits_ = llama_get_logits_ith(context_, -1);
  if (last_logits_ == nullptr) throw std::runtime_error("ear decoder logits unavailable");
  return last_logits_;
}

void TextDecoder::drop_prefix() {
  saved_prefix_.clear();
  saved_length_ = 0;
  // When rows are active the cache is left as it is; release then trims from position 0, since the
  // saved length is now zero.
  if (active_length_ == 0) clear_sequence();
}

void TextDecoder::release() {
  last_logits_ = nullptr;
  // Removes positions from the saved length onward. If llama.cpp refuses the trim, the whole
  // sequence and the saved prefix are dropped, so the next restore_prefix decodes from scratch.
  if (!llama_memory_seq_rm(llama_get_memory(context_), 0, static_cast<llama_pos>(saved_length_), -1)) {
    clear_sequence();
    saved_prefix_.clear();
    saved_length_ = 0;
  }
  active_length_ = 0;
}

}  // namespace pimlet::ear
