/*
 * Loads a second model that drafts tokens for speculative decoding beside a loaded llama.cpp
 * target. The constructor checks the file, the architecture, the width and the vocabulary, and
 * builds a context that shares the target context's cache. It switches both contexts to next-n
 * embeddings and runs a short warm-up decode on the target's sequence 0, which is erased
 * afterwards. draft copies one hidden row of the target's last decode into an embedding batch and
 * decodes it to give next-token logits. release undoes the setup in reverse order and runs from
 * both the constructor's failure path and the destructor.
 */
#include "brain/generation/llama_mtp_drafter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "brain/model/gpu_turns.h"
#include "brain/model/llama_batch_guard.h"
#include "brain/model/llama_model.h"
#include "ggml-backend.h"
#include "llama-ext.h"
#include "llama.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

constexpr std::int32_t kBatchSize = 8;
constexpr std::int32_t kVocabSize = 262144;

// An unset or empty variable means greedy. Any value other than sample or greedy throws, which
// make_mtp_drafter turns into a logged "unavailable" and a target-only session.
MtpProposal proposal_from_environment() {
  const char* value = std::getenv("PIMLET_MTP_PROPOSAL");
  const std::string text = value != nullptr ? value : "";
  if (text.empty() || text == "greedy") return MtpProposal::greedy;
  if (text == "sample") return MtpProposal::sample;
  throw std::invalid_argument("PIMLET_MTP_PROPOSAL must be sample or greedy");
}

std::size_t free_memory(ggml_backend_dev_t device) {
  // With no device the reading is 0. A device whose free memory grows during loading therefore
  // reports 0 bytes used.
  if (device == nullptr) return 0;
  std::size_t free = 0;
  std::size_t total = 0;
  ggml_backend_dev_memory(device, &free, &total);
  return free;
}

// Each entry belongs to sequence 0 alone, the only sequence the warm-up uses.
void set_token(llama_batch& batch, std::int32_t entry, std::int32_t token, std::int32_t position, bool logits) {
  batch.token[entry] = token;
  batch.pos[entry] = position;
  batch.n_seq_id[entry] = 1;
  batch.seq_id[entry][0] = 0;
  batch.logits[entry] = logits ? 1 : 0;
}

// Token ids of the warm-up: spread over the vocabulary, away from the special ids.
std::int32_t warm_token(std::int32_t position) { return (37 * position) % 20000 + 2000; }

}  // namespace

LlamaMtpDrafter::LlamaMtpDrafter(const LlamaModel& target, const std::string& path) : target_(target) {
  if (target.context == nullptr) throw std::invalid_argument("MTP drafter needs a loaded target");
  proposal = proposal_from_environment();

  std::error_code status_error;
  const auto status = std::filesystem::status(std::filesystem::path(path), status_error);
  // A missing path or a path through a non-directory falls through to the "not found" check below.
  // Any other status error is rethrown with the path.
  if (status_error && status_error != std::errc::no_such_file_or_directory &&
      status_error != std::errc::not_a_directory)
    throw std::filesystem::filesystem_error("status", std::filesystem::path(path), status_error);
  if (!std::filesystem::is_regular_file(status)) throw std::invalid_argument("MTP drafter file not found: " + path);

  ggml_backend_dev_t memory_device =
      target.device != nullptr ? target.device : ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  const std::size_t free_before = free_memory(memory_device);

  const auto load_start = Clock::now();
  llama_model_params model_params = llama_model_default_params();
  // The list ends at its null entry, so with no target device it is empty.
  ggml_backend_dev_t devices[2] = {target.device, nullptr};
  model_params.devices = devices;  // the target's device alone, or an empty list for the CPU
  // -1 puts every layer on the target's device, and 0 keeps all of them on the CPU.
  model_params.n_gpu_layers = target.device != nullptr ? -1 : 0;
  model_params.split_mode = LLAMA_SPLIT_MODE_NONE;
  model_params.load_mode = LLAMA_LOAD_MODE_MMAP;
  model_params.load_mtp = true;
  model_ = llama_model_load_from_file(path.c_str(), model_params);
  if (model_ == nullptr) throw std::runtime_error("MTP drafter GGUF failed to load: " + path);

  try {
    char architecture[64] = {};
    // On a failed read the name is left empty, so the comparison below rejects it with an empty
    // name in the message.
    if (llama_model_meta_val_str(model_, "general.architecture", architecture, sizeof architecture) < 0)
      architecture[0] = '\0';
    if (std::strcmp(architecture, "gemma4-assistant") != 0)
      throw std::invalid_argument(std::string("MTP drafter architecture '") + architecture +
                                  "' is not supported (gemma4-assistant only)");
    width_ = llama_model_n_embd_out(model_);
    vocab_size_ = llama_vocab_n_tokens(llama_model_get_vocab(model_));
    nextn_layers_ = llama_model_n_layer_nextn(model_);
    const std::int32_t target_width = llama_model_n_embd_out(target.model);
    if (width_ != target_width)
      throw std::invalid_argument("MTP drafter hidden width " + std::to_string(width_) +
                                  " does not match the target's " + std::to_string(target_width));
    if (vocab_size_ != kVocabSize)
      throw std::invalid_argument("MTP drafter vocabulary is " + std::to_string(vocab_size_) +
                                  " tokens, expected 262144");
    load_ms_ = ms_since(load_start);

    target_context_ = target.context;
    llama_context_params params = llama_context_default_params();
    // The drafter context copies the target context's size and sequence count. Its batches hold at
    // most kBatchSize entries, and draft uses one.
    params.n_ctx = llama_n_ctx(target_context_);
    params.n_batch = kBatchSize;
    params.n_ubatch = kBatchSize;
    params.n_seq_max = llama_n_seq_max(target_context_);
    params.n_rs_seq = 0;
    params.n_outputs_max = llama_n_seq_max(target_context_);
    params.n_threads = target.threads != 0 ? target.threads : 2;
    params.n_threads_batch = target.threads != 0 ? target.threads : 4;
    params.ctx_type = LLAMA_CONTEXT_TYPE_MTP;
    // Any cache type other than "q8_0" falls back to F16, matching both keys and values.
    const ggml_type kv = target.kv_type == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    params.type_k = kv;
    params.type_v = kv;
    params.flash_attn_type = target.flash_disabled ? LLAMA_FLASH_ATTN_TYPE_DISABLED
                             : target.flash_ok     ? LLAMA_FLASH_ATTN_TYPE_ENABLED
                                                   : LLAMA_FLASH_ATTN_TYPE_AUTO;
    params.offload_kqv = true;
    params.no_perf = true;
    params.op_offload = true;
    params.swa_full = false;
    params.kv_unified = target.unified;
    // The drafter reads the target's cache through ctx_other. The check below makes sure the
    // context really took it.
    params.ctx_other = target_context_;
    context_ = llama_init_from_model(model_, params);
    if (context_ == nullptr) throw std::runtime_error("MTP drafter context creation failed");
    if (llama_get_ctx_other(context_) != target_context_)
      throw std::runtime_error("MTP drafter does not share the target's cache");

    // The batch is made with an embedding array of width_ floats per entry. Its token array is
    // pointed at batch_tokens_, which this object owns.
    batch_ = std::make_unique<llama_batch>(llama_batch_init(kBatchSize, width_, 1));
    batch_tokens_.assign(kBatchSize, 0);
    llama_batch& b = *batch_;
    b.token = batch_tokens_.data();
    // A null array after initialisation is treated as a failed allocation.
    if (b.embd == nullptr || b.pos == nullptr || b.n_seq_id == nullptr || b.seq_id == nullptr || b.logits == nullptr)
      throw std::bad_alloc();
    for (std::int32_t i = 0; i < kBatchSize; ++i) {
      b.n_seq_id[i] = 1;
      b.seq_id[i][0] = 0;
      b.logits[i] = 0;
    }

    // Both contexts must expose next-n embeddings: the target for the hidden rows that draft
    // reads, and the drafter for its own decode.
    llama_set_embeddings_nextn(target_context_, true, true);
    llama_set_embeddings_nextn(context_, true, true);
    warm_up();

    const std::size_t free_after = free_memory(memory_device);
    // The difference in free memory on the device covers the loaded drafter, its context and the
    // warm-up.
    device_bytes_ = free_after < free_before ? free_before - free_after : 0;
  } catch (...) {
    // Since the constructor fails, the destructor will not run, so the partly built state is freed
    // here before the error is rethrown.
    release();
    throw;
  }

  char line[512];
  std::snprintf(line, sizeof line,
                "[llama] mtp drafter %s layers=%d load=%.0fms warm-up=%.0fms device=%zuMB proposal=%s", path.c_str(),
                nextn_layers_, load_ms_, warm_up_ms_, static_cast<std::size_t>(device_bytes_ >> 20),
                proposal == MtpProposal::greedy ? "greedy" : "sample");
  target_.log(line);
}

LlamaMtpDrafter::~LlamaMtpDrafter() { release(); }

void LlamaMtpDrafter::release() noexcept {
  // Embeddings mode is switched off on the target only once the drafter model has been loaded.
  if (target_context_ != nullptr && model_ != nullptr) llama_set_embeddings_nextn(target_context_, false, false);
  if (batch_) {
    batch_->token = nullptr;  // ours, not the batch's
    llama_batch_free(*batch_);
    batch_.reset();
  }
  if (context_ != nullptr) llama_free(context_);
  context_ = nullptr;
  if (model_ != nullptr) llama_model_free(model_);
  model_ = nullptr;
}

const float* LlamaMtpDrafter::draft(std::int32_t token, std::int32_t hidden_row, std::int32_t position) {
  const auto start = Clock::now();
  // The pointer belongs to the target context and reflects only its most recent decode. hidden_row
  // is -1 for its last row.
  const float* hidden = llama_get_embeddings_nextn_ith(target_context_, hidden_row);
  if (hidden == nullptr) throw std::runtime_error("MTP target hidden row unavailable");
  llama_batch& b = *batch_;
  // Exactly width_ floats are copied; the constructor has checked that the target has the same
  // width.
  std::memcpy(b.embd, hidden, sizeof(float) * static_cast<std::size_t>(width_));
  b.token[0] = token;
  b.pos[0] = position;
  b.n_seq_id[0] = 1;
  b.seq_id[0][0] = 0;
  b.logits[0] = 1;
  b.n_tokens = 1;
  const int code = decode_in_turn(context_, b);
  if (code != 0) throw std::runtime_error("MTP draft decode failed (" + std::to_string(code) + ")");
  // The row belongs to the drafter context and is overwritten by its next decode.
  const float* logits = llama_get_logits_ith(context_, -1);
  if (logits == nullptr) throw std::runtime_error("MTP draft logits unavailable");
  ++draft_count_;
  draft_ms_ += ms_since(start);
  return logits;
}

void LlamaMtpDrafter::warm_up() {
  llama_memory_t memory = llama_get_memory(target_context_);
  // If sequence 0 already holds positions, the warm-up is skipped, since erasing it afterwards
  // would drop the target's cache.
  if (llama_memory_seq_pos_max(memory, 0) >= 0) return;  // the target is in use: no warm-up
  const auto start = Clock::now();
  int code = 0;
  {
    BatchGuard guard{llama_batch_init(16, 0, 1)};
    llama_batch& b = guard.batch;
    try {
      // Sixteen prompt-like tokens fill positions 0..15, and only the last one asks for logits.
      for (std::int32_t i = 0; i < 16; ++i) set_token(b, i, 2000 + 37 * i, i, i == 15);
      b.n_tokens = 16;
      code = llama_decode(target_context_, b);
      for (std::int32_t r = 0; code == 0 && r < 6; ++r) {
        // Rounds 0..5 draft at positions 16, 18, ..., 26, and each feeds the target two tokens at
        // g and g + 1, ending at 27. The single steps then fill 28 and 29.
        const std::int32_t g = 16 + 2 * r;
        // The first draft reads the last row of the 16-token decode. Later drafts read row 1, the
        // second of the two rows the previous two-token decode output.
        draft(3000 + r, r == 0 ? -1 : 1, g);
        set_token(b, 0, warm_token(g), g, true);
        set_token(b, 1, warm_token(g + 1), g + 1, true);
        b.n_tokens = 2;
        code = llama_decode(target_context_, b);
        if (code == 0) llama_get_logits_ith(target_context_, 1);
      }
      for (const std::int32_t p : {28, 29}) {
        if (code != 0) break;
        set_token(b, 0, warm_token(p), p, true);
        b.n_tokens = 1;
        code = llama_decode(target_context_, b);
        if (code == 0) llama_get_logits_ith(target_context_, -1);
      }
      llama_synchronize(target_context_);
    } catch (...) {
      // On a thrown error sequence 0 is still erased, so the target is left empty.
      llama_memory_seq_rm(memory, 0, -1, -1);
      throw;
    }
  }
  llama_memory_seq_rm(memory, 0, -1, -1);
  // Warm-up drafts are taken out of the counters, so draft_count and draft_ms report only real
  // drafts.
  draft_count_ = 0;
  draft_ms_ = 0;
  warm_up_ms_ = ms_since(start);
  // The throw comes only after cleanup and timing, so a failed decode leaves the target empty.
  if (code != 0) throw std::runtime_error("MTP warm-up decode failed (" + std::to_string(code) + ")");
}

std::unique_ptr<LlamaMtpDrafter> make_mtp_drafter(const LlamaModel& target, const std::string& path) {
  try {
    return std::make_unique<LlamaMtpDrafter>(target, path);
  } catch (const std::exception& error) {
    target.log(std::string("[llama] mtp drafter unavailable: ") + error.what());
    return nullptr;
  }
}

}  // namespace pimlet::llama
