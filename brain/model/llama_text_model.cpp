/*
 * Runs the Gemma model's token stream through sequence 0 of the shared llama.cpp context, one
 * reusable 512-entry batch at a time, and keeps position_ and the readable logit rows in step with
 * what the cache holds. Each decode first applies any deferred clear, then retries through the
 * snapshot store's make_room while llama.cpp reports no room. Save, restore and truncation go
 * through the SnapshotStore, which owns the other sequences. Every failing forward, prefill, save
 * or restore resets sequence 0 so that position_ never claims cells the cache lost. The store's
 * log is flushed after each public operation.
 */
#include "brain/model/llama_text_model.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "brain/model/gpu_turns.h"
#include "brain/model/llama_model.h"
#include "brain/model/snapshot_store.h"
#include "ggml-backend.h"
#include "llama-ext.h"
#include "llama.h"

namespace pimlet::llama {
namespace {

constexpr std::int32_t kBatchSize = 512;
constexpr int kNoRoom = 1;  // llama_decode found no room in the KV cache

// "PIMLET_LLAMA_FAR": unset gives 512; anything set must be a plain decimal count.
std::int32_t far_distance() {
  const char* text = std::getenv("PIMLET_LLAMA_FAR");
  if (text == nullptr) return 512;
  std::int64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Stops reading digits once the value passes vocab_size, so a long digit string cannot
    // overflow the 64-bit accumulator; the check below then rejects it.
    if (value > vocab_size) break;
  }
  if (p == text || *p != '\0' || value > vocab_size)
    throw std::invalid_argument("PIMLET_LLAMA_FAR must be a token count");
  return static_cast<std::int32_t>(value);
}

}  // namespace

LlamaTextModel::LlamaTextModel(const LlamaModel& model)
    : model_(model), context_(model.context), capacity_(model.capacity) {
  store_ = std::make_unique<SnapshotStore>(model, far_distance());
  // One sequence id per entry is enough, because every token goes into sequence 0.
  batch_ = std::make_unique<llama_batch>(llama_batch_init(kBatchSize, 0, 1));
  llama_batch& b = *batch_;
  if (b.token == nullptr || b.pos == nullptr || b.n_seq_id == nullptr || b.seq_id == nullptr || b.logits == nullptr) {
    llama_batch_free(b);
    throw std::bad_alloc();
  }
  // The sequence fields are set once here; fill() only rewrites token, position and logits flag
  // per call.
  for (std::int32_t i = 0; i < kBatchSize; ++i) {
    b.n_seq_id[i] = 1;
    b.seq_id[i][0] = 0;
  }
  try {
    check_capacity(capacity_);
  } catch (...) {
    llama_batch_free(b);
    throw;
  }
  // Starts with sequence 0 empty, so it agrees with position_ = 0.
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
}

LlamaTextModel::~LlamaTextModel() {
  store_.reset();
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
  llama_batch_free(*batch_);
}

std::int32_t LlamaTextModel::size() const { return position_; }

std::int32_t LlamaTextModel::capacity() const { return capacity_; }

std::int32_t LlamaTextModel::sliding_window() const { return llama_model_n_swa(model_.model); }

void LlamaTextModel::fill(std::int32_t entry, std::int32_t token, std::int32_t position, bool logits) {
  llama_batch& b = *batch_;
  b.token[entry] = token;
  b.pos[entry] = position;
  b.logits[entry] = logits ? 1 : 0;
}

void LlamaTextModel::reset() {
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
  position_ = 0;
  logit_rows_ = 0;
  logits_mode_ = LogitsMode::none;
  clear_pending_ = false;
  store_->set_current(0);
}

void LlamaTextModel::decode_step(std::int32_t n, const float* embeddings) {
  if (clear_pending_) {
    llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
    clear_pending_ = false;
  }
  store_->set_current(0);
  // A shallow copy: pointing token at null and embd at the image data changes only this copy, so
  // batch_ keeps its token array for later calls.
  llama_batch step = *batch_;
  step.n_tokens = n;
  if (embeddings != nullptr) {
    step.token = nullptr;
    step.embd = const_cast<float*>(embeddings);
  }
  int code = 0;
  // On no room, the store is asked to free cells and the decode is retried. When it can free
  // nothing more, the loop stops and the no-room code becomes the capacity error below.
  for (;;) {
    code = decode_in_turn(context_, step);
    store_->clear_stream_copy();
    if (code != kNoRoom) break;
    if (!store_->make_room("kv-full")) break;
  }
  if (code == kNoRoom) throw std::invalid_argument("Gemma cache capacity/position exceeded");
  if (code != 0) throw std::runtime_error("Gemma llama.cpp decode failed (" + std::to_string(code) + ")");
}

void LlamaTextModel::forward(std::span<const std::int32_t> tokens, LogitsMode mode) {
  check_step(tokens, mode, position_, capacity_);
  if (store_->released()) store_->reap();
  const auto n = static_cast<std::int32_t>(tokens.size());
  for (std::int32_t i = 0; i < n; ++i)
    fill(i, tokens[static_cast<std::size_t>(i)], position_ + i,
         mode == LogitsMode::all || (mode == LogitsMode::last && i == n - 1));
  try {
    decode_step(n, nullptr);
  } catch (...) {
    // Sequence 0 may hold part of the batch, so it is emptied to match a zero position.
    reset();
    store_->flush_log();
    throw;
  }
  position_ += n;
  logits_mode_ = mode;
  logit_rows_ = mode == LogitsMode::all ? n : mode == LogitsMode::last ? 1 : 0;
  store_->flush_log();
}

const float* LlamaTextModel::logits(std::int32_t row) {
  // Row -1 is accepted and, like any row in last mode, reads the final flagged row through index
  // -1.
  if (logits_mode_ == LogitsMode::none || row < -1 || row >= logit_rows_)
    throw std::logic_error("Gemma logits unavailable");
  const float* values = llama_get_logits_ith(context_, logits_mode_ == LogitsMode::all ? row : -1);
  if (values == nullptr) throw std::runtime_error("Gemma logits unavailable");
  return values;
}

void LlamaTextModel::truncate(std::int32_t n) {
  if (n < 0 || n > position_) throw std::invalid_argument("Invalid Gemma truncation");
  // Equal length is a no-op, and the current logits stay readable.
  if (n == position_) return;
  logits_mode_ = LogitsMode::none;
  logit_rows_ = 0;
  if (n == 0) {
    reset();
    return;
  }
  // Removes positions n and beyond from sequence 0.
  if (!llama_memory_seq_rm(llama_get_memory(context_), 0, n, -1)) {
    reset();
    throw std::runtime_error("Gemma truncation failed");
  }
  position_ = n;
  store_->set_current(0);
}

std::shared_ptr<const Snapshot::Entry> LlamaTextModel::save() {
  try {
    auto entry = store_->save(position_);
    store_->flush_log();
    return entry;
  } catch (...) {
    reset();
    store_->flush_log();
    throw;
  }
}

void LlamaTextModel::restore(std::shared_ptr<const Snapshot::Entry> entry) {
  if (!entry) throw std::invalid_argument("Empty Gemma snapshot");
  logits_mode_ = LogitsMode::none;
  logit_rows_ = 0;
  const SnapshotStore::RecordPtr record = store_->record_of(*entry);
  if (!record) {
    store_->flush_log();
    throw std::invalid_argument("Gemma snapshot belongs to another model");
  }
  try {
    position_ = store_->restore(*record);
    clear_pending_ = false;
    store_->flush_log();
  } catch (...) {
    reset();
    store_->flush_log();
    throw;
  }
}

void LlamaTextModel::clear() {
  if (store_->released()) store_->reap();
  if (clear_pending_) return;
  // Deferral applies only to a split cache with a non-empty sequence whose store current is not 0.
  // The cells are actually removed at the start of the next decode_step.
  if (!model_.unified && position_ > 0 && store_->current() != 0) {
    // Split cache: keep the cells, so that restoring the same snapshot next copies nothing.
    clear_pending_ = true;
    position_ = 0;
    logit_rows_ = 0;
    logits_mode_ = LogitsMode::none;
    return;
  }
  reset();
}

void LlamaTextModel::prefill_image(std::span<const std::int32_t> tokens, const ImageInput& image) {
  const ImageSpan span =
      check_image_prefill(tokens, image, position_ != 0, static_cast<std::int32_t>(model_.input_width), capacity_);
  if (store_->released()) store_->reap();
  const auto n = static_cast<std::int32_t>(tokens.size());
  try {
    // Decodes in up to three steps: text before the image, the image embeddings, then text after
    // it. For example, n = 10 with the image at [2, 7) decodes 2 tokens at positions 0–1, 5
    // embeddings at 2–6, then 3 tokens at 7–9. Only position 9 asks for logits.
    if (span.start > 0) {
      for (std::int32_t i = 0; i < span.start; ++i) fill(i, tokens[static_cast<std::size_t>(i)], i, i == n - 1);
      decode_step(span.start, nullptr);
    }
    // The placeholder tokens only fill the token slots. The decode itself reads image.embeddings,
    // because decode_step swaps in embd.
    for (std::int32_t i = span.start; i < span.end; ++i) fill(i - span.start, image_placeholder, i, i == n - 1);
    // The image span is decoded with non-causal attention. Causal attention is switched back on
    // whether this decode succeeds or throws.
    llama_set_causal_attn(context_, false);
    try {
      decode_step(span.end - span.start, image.embeddings);
    } catch (...) {
      llama_set_causal_attn(context_, true);
      throw;
    }
    llama_set_causal_attn(context_, true);
    if (span.end < n) {
      for (std::int32_t i = span.end; i < n; ++i)
        fill(i - span.end, tokens[static_cast<std::size_t>(i)], i, i == n - 1);
      decode_step(n - span.end, nullptr);
    }
  } catch (...) {
    reset();
    store_->flush_log();
    throw;
  }
  position_ = n;
  logits_mode_ = LogitsMode::last;
  logit_rows_ = 1;
  store_->flush_log();
}

void LlamaTextModel::maintain(const std::function<bool()>& stop) { store_->maintain(stop); }

MemoryReport LlamaTextModel::memory() {
  MemoryReport report;
  // Without a chosen device, free and total memory are read from the CPU device.
  ggml_backend_dev_t device =
      model_.device != nullptr ? model_.device : ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (device != nullptr) {
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    report.device_free = free;
    report.device_total = total;
  }
  std::uint64_t host = 0;
  std::uint64_t device_model = 0;
  for (const auto& [type, data] : llama_get_memory_breakdown(context_)) {
    // Host buffers count entirely as weights. Non-host buffers are split into weights, KV and
    // compute only when they belong to the model's device, or to any device when none was chosen.
    if (ggml_backend_buft_is_host(type)) {
      host += data.model + data.context + data.compute;
    } else if (model_.device == nullptr || ggml_backend_buft_get_device(type) == model_.device) {
      device_model += data.model;
      report.kv += data.context;
      report.compute += data.compute;
    }
  }
  report.weights = device_model + host;
  report.snapshot_bytes = store_->host_bytes();
  for (const SnapshotStore::RecordPtr& record : store_->records()) {
    // Records holding a slot count as resident; all others count as held on the host.
    if (record->slot >= 0) {
      ++report.resident_count;
    } else {
      ++report.host_count;
    }
  }
  return report;
}

}  // namespace pimlet::llama
