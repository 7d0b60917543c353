/*
 * Keeps saved states of llama.cpp sequence 0 either as copies in spare sequences (slots) or as
 * host byte copies, and moves them between the two as room runs short. save and restore are the
 * hot path. make_room and reap free slots or cache when a copy or restore fails. maintain does
 * idle work: far and spare demotions and pre-sizing pooled host buffers. Entries handed out hold a
 * shared Record and a shared released flag; their destructors only raise flags, and the store
 * drops those records at its next reap. Host storage cycles through a few spare buffers and a
 * HostBufferPool before it is freed.
 */
#include "brain/model/snapshot_store.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "brain/model/host_buffer_pool.h"
#include "brain/model/llama_model.h"
#include "ggml-backend.h"
#include "llama.h"
#include "platform/steady_clock.h"

namespace pimlet::llama {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The state bits llama.cpp knows: 1 the sliding-window part only, 2 keep the copy on the device.
constexpr llama_state_seq_flags kWholeState = 0;
constexpr llama_state_seq_flags kPartialState = 1;
// Sets both bits named above: the sliding-window part, kept on the device. compact_window reads
// and writes state with it.
constexpr llama_state_seq_flags kWindowOnDevice = 3;

// Pool buffers are sized in 64 MiB steps, so one size serves snapshots of many lengths.
constexpr std::uint64_t kSlabStep = 0x4000000;
// Upper bound, in tokens, on the growth that size_pool allows beyond the reference snapshot's
// length.
constexpr std::int32_t kMaxGrowth = 2048;

// The entry given to callers. It keeps its Record alive through the shared pointer, and the store
// finds that record again via record_of.
class LlamaEntry final : public Snapshot::Entry {
 public:
  LlamaEntry(SnapshotStore::RecordPtr record, std::shared_ptr<std::atomic<bool>> released, const SnapshotStore* store)
      : record_(std::move(record)), released_(std::move(released)), store_(store) {}

  // May run on any thread, also after the store is gone: it only raises flags.
  ~LlamaEntry() override {
    // The record's flag marks it for reap; the store-wide flag tells the store that a reap has
    // work.
    record_->released.store(true);
    released_->store(true);
  }

  std::int32_t tokens() const override { return record_->tokens; }
  // Resident snapshots report 0 host bytes. Host ones report the state size, not the buffer
  // capacity.
  std::uint64_t bytes() const override { return record_->slot >= 0 ? 0 : record_->bytes; }

  const SnapshotStore::RecordPtr& record() const { return record_; }
  // The shared flag outlives the store while entries exist, so a later store can never share
  // its address: it tells this store's entries apart even from a store built at the same place.
  bool belongs_to(const SnapshotStore* store, const std::atomic<bool>* flag) const {
    return store_ == store && released_.get() == flag;
  }

 private:
  SnapshotStore::RecordPtr record_;
  std::shared_ptr<std::atomic<bool>> released_;
  const SnapshotStore* store_;
};

}  // namespace

// Uses the device's host buffer type when the model has a device, else none. With none, host
// copies fall back to plain heap arrays.
SnapshotStore::SnapshotStore(const LlamaModel& model, std::int32_t far)
    : SnapshotStore(model, far, model.device != nullptr ? ggml_backend_dev_host_buffer_type(model.device) : nullptr) {}

SnapshotStore::SnapshotStore(const LlamaModel& model, std::int32_t far, ggml_backend_buffer_type_t host_type)
    : model_(model),
      context_(model.context),
      far_(far),
      window_(llama_model_n_swa(model.model)),
      released_(std::make_shared<std::atomic<bool>>(false)),
      host_type_(host_type) {
  const char* compact = std::getenv("PIMLET_LLAMA_COMPACT");
  // Compacting the sliding window before a slot save is on only for a unified cache with resident
  // slots and the environment switch set to exactly 1.
  compact_ = model.unified && model.resident > 0 && compact != nullptr && std::string(compact) == "1";
  if (far < 0) throw std::invalid_argument("Far snapshot distance must be >= 0");
  records_.reserve(64);
  free_slots_.reserve(16);
  spares_.reserve(5);
  log_.reserve(512);
  staging_.reserve(65536);
  llama_memory_t memory = llama_get_memory(context_);
  // Pushes slots from the highest down to 1, so slot 1 sits at the stack's back and is taken
  // first. Each slot is emptied first so no stale state stays in it.
  for (std::int32_t s = model.resident; s >= 1; --s) {
    llama_memory_seq_rm(memory, s, -1, -1);
    free_slots_.push_back(s);
  }
  // There is no pool without slots or without a host buffer type.
  if (model.resident > 0 && host_type_ != nullptr) pool_ = std::make_unique<HostBufferPool>(host_type_);
}

SnapshotStore::~SnapshotStore() {
  // Entries may outlive the store and keep their records. Each record is stripped to an empty host
  // snapshot so that none points at freed buffers or slots.
  pool_.reset();
  llama_memory_t memory = llama_get_memory(context_);
  for (const RecordPtr& record : records_) {
    if (record->slot >= 0) llama_memory_seq_rm(memory, record->slot, -1, -1);
    if (record->host_buffer != nullptr) ggml_backend_buffer_free(record->host_buffer);
    record->host_buffer = nullptr;
    record->heap.reset();
    record->data = nullptr;
    record->bytes = 0;
    record->capacity = 0;
    record->slot = -1;
  }
  for (ggml_backend_buffer_t buffer : spares_) ggml_backend_buffer_free(buffer);
}

void SnapshotStore::note(const char* format, ...) {
  char entry[128];
  va_list args;
  va_start(args, format);
  // Each note is cut to 127 characters. Notes are joined with " | " until flush_log sends them.
  std::vsnprintf(entry, sizeof entry, format, args);
  va_end(args);
  if (!log_.empty()) log_ += " | ";
  log_ += entry;
}

void SnapshotStore::flush_log() {
  if (log_.empty()) return;
  model_.log("[llama] tier " + log_);
  log_.clear();
}

std::uint64_t SnapshotStore::host_bytes() const {
  std::uint64_t total = 0;
  // Host records count their capacity, which may exceed bytes when a larger spare was reused.
  for (const RecordPtr& record : records_)
    if (record->slot < 0) total += record->capacity;
  for (ggml_backend_buffer_t buffer : spares_) total += ggml_backend_buffer_get_size(buffer);
  return total;
}

SnapshotStore::RecordPtr SnapshotStore::record_of(const Snapshot::Entry& entry) const {
  const auto* llama_entry = dynamic_cast<const LlamaEntry*>(&entry);
  if (llama_entry == nullptr || !llama_entry->belongs_to(this, released_.get())) return nullptr;
  return llama_entry->record();
}

void SnapshotStore::release_storage(Record& record) {
  if (record.host_buffer != nullptr) {
    // Up to max_spares buffers are kept for reuse. Beyond that, a buffer goes to the pool, or is
    // freed when there is no pool.
    if (spares_.size() >= max_spares) {
      if (pool_) {
        pool_->give(record.host_buffer);
      } else {
        ggml_backend_buffer_free(record.host_buffer);
      }
    } else {
      spares_.push_back(record.host_buffer);
    }
    record.host_buffer = nullptr;
  }
  record.heap.reset();
  record.data = nullptr;
  record.bytes = 0;
  record.capacity = 0;
}

void SnapshotStore::adopt_pool() {
  if (!pool_) return;
  // Buffers the pool has ready become spares. The surplus over max_spares goes back smallest
  // first, so the largest ones stay.
  for (ggml_backend_buffer_t buffer : pool_->adopt()) {
    spares_.push_back(buffer);
    char entry[64];
    std::snprintf(entry, sizeof entry, "pool +%.1fMB", megabytes(ggml_backend_buffer_get_size(buffer)));
    note("%s", entry);
  }
  while (spares_.size() > max_spares) {
    auto smallest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
      if (ggml_backend_buffer_get_size(*it) < ggml_backend_buffer_get_size(*smallest)) smallest = it;
    pool_->give(*smallest);
    spares_.erase(smallest);
  }
}

void SnapshotStore::allocate_storage(Record& record, std::uint64_t n) {
  release_storage(record);
  adopt_pool();
  // Best fit picks the smallest spare of at least n bytes. E.g. with spares of 64, 128 and 256 MiB
  // and n of 100 MiB, it takes the 128 MiB buffer, whose full size becomes the capacity.
  auto best = spares_.end();
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    const std::size_t size = ggml_backend_buffer_get_size(*it);
    if (size >= n && (best == spares_.end() || size < ggml_backend_buffer_get_size(*best))) best = it;
  }
  if (best != spares_.end()) {
    record.host_buffer = *best;
    spares_.erase(best);
  } else if (host_type_ != nullptr) {
    slab_ = 0;  // the pool's size no longer fits: recomputed at the next maintenance
    record.host_buffer = ggml_backend_buft_alloc_buffer(host_type_, static_cast<std::size_t>(n));
    if (record.host_buffer == nullptr) throw std::bad_alloc();
  } else {
    // Heap storage is sized to exactly n.
    record.heap.reset(new std::uint8_t[n]);
  }
  if (record.host_buffer != nullptr) {
    record.data = static_cast<std::uint8_t*>(ggml_backend_buffer_get_base(record.host_buffer));
    record.capacity = ggml_backend_buffer_get_size(record.host_buffer);
  } else {
    record.data = record.heap.get();
    record.capacity = n;
  }
}

void SnapshotStore::copy_to_host(Record& record, std::int32_t sequence) {
  // On a split cache, a queued sequence copy runs only at the next decode, so the state read here
  // would not include it yet.
  if (stream_copy_queued_) throw std::logic_error("Split KV: a stream copy is still queued; decode before saving");
  const std::size_t n = llama_state_seq_get_size_ext(context_, sequence, kWholeState);
  if (n == 0) throw std::runtime_error("Gemma snapshot size query failed");
  // Existing storage is reused when it is large enough. A failed copy leaves the record with no
  // storage.
  if (record.data == nullptr || record.capacity < n) allocate_storage(record, n);
  if (llama_state_seq_get_data_ext(context_, record.data, n, sequence, kWholeState) != n) {
    release_storage(record);
    throw std::runtime_error("Gemma snapshot copy failed");
  }
  record.bytes = n;
}

void SnapshotStore::demote(Record& record, const char* reason) {
  const auto start = Clock::now();
  copy_to_host(record, record.slot);
  // The slot is emptied before it returns to the free stack, so the next save copies into a clean
  // sequence.
  llama_memory_seq_rm(llama_get_memory(context_), record.slot, -1, -1);
  free_slots_.push_back(record.slot);
  record.slot = -1;
  note("%s demote #%llu@%d %.1fMB %.2fms", reason, static_cast<unsigned long long>(record.id), record.tokens,
       megabytes(record.bytes), ms_since(start));
}

SnapshotStore::Record* SnapshotStore::least_recent_resident() {
  Record* candidate = nullptr;
  for (const RecordPtr& record : records_) {
    // Released records are skipped: reap frees them without a copy.
    if (record->slot < 0 || record->released.load()) continue;
    if (candidate == nullptr || record->stamp < candidate->stamp) candidate = record.get();
  }
  return candidate;
}

bool SnapshotStore::make_room(const char* reason) {
  // A reap counts as progress even if it freed no slot. Callers retry their operation and come
  // back here if they are still short.
  if (released()) {
    reap();
    return true;
  }
  Record* candidate = least_recent_resident();
  if (candidate == nullptr) return false;
  demote(*candidate, reason);
  return true;
}

void SnapshotStore::reap() {
  // Cleared before the scan, so an entry released meanwhile raises the flag again and the next
  // check still reaps.
  released_->store(false);
  llama_memory_t memory = llama_get_memory(context_);
  std::vector<RecordPtr> kept;
  kept.reserve(std::max<std::size_t>(records_.capacity(), 64));
  for (RecordPtr& record : records_) {
    if (!record->released.load()) {
      kept.push_back(std::move(record));
      continue;
    }
    if (record->slot >= 0) {
      llama_memory_seq_rm(memory, record->slot, -1, -1);
      free_slots_.push_back(record->slot);
      record->slot = -1;
    }
    // Sequence 0 no longer matches a record that is dropped.
    if (current_ == record->id) current_ = 0;
    release_storage(*record);
  }
  records_.swap(kept);
}

void SnapshotStore::compact_window() {
  // Reads the sliding-window part of sequence 0 and writes it back in place. When the write fails,
  // room is made and the write retried until it fits or nothing more can be freed.
  const std::size_t n = llama_state_seq_get_size_ext(context_, 0, kWindowOnDevice);
  if (n == 0) throw std::runtime_error("Gemma sliding-cache size query failed");
  staging_.resize(n);
  if (llama_state_seq_get_data_ext(context_, staging_.data(), n, 0, kWindowOnDevice) != n)
    throw std::runtime_error("Gemma sliding-cache copy failed");
  while (llama_state_seq_set_data_ext(context_, staging_.data(), n, 0, kWindowOnDevice) != n) {
    if (!make_room("kv-full")) throw std::runtime_error("Gemma sliding-cache compaction failed");
  }
}

std::shared_ptr<const Snapshot::Entry> SnapshotStore::save(std::int32_t tokens) {
  // Reaping first may free a slot for this save.
  if (released()) reap();
  auto record = std::make_shared<Record>();
  record->tokens = tokens;
  record->id = ++ids_;
  record->stamp = ++stamps_;
  // A save of 0 tokens stores nothing: the entry's record has no storage, and restoring it just
  // empties sequence 0.
  if (tokens >= 1) {
    // With every slot taken, the least recently used resident snapshot is demoted to free one.
    // With no slots at all this is skipped and the save goes to the host.
    if (free_slots_.empty() && model_.resident > 0) make_room("full");
    if (!free_slots_.empty()) {
      if (compact_ && window_ < tokens) compact_window();
      const std::int32_t s = free_slots_.back();
      free_slots_.pop_back();
      llama_memory_seq_cp(llama_get_memory(context_), 0, s, -1, -1);
      record->slot = s;
      // On a split cache this copy waits for the next decode, and host reads refuse until
      // clear_stream_copy.
      if (!model_.unified) stream_copy_queued_ = true;
    } else {
      const auto start = Clock::now();
      if (stream_copy_queued_) throw std::logic_error("Split KV: a stream copy is still queued; decode before saving");
      const std::size_t n = llama_state_seq_get_size_ext(context_, 0, kWholeState);
      if (n == 0) throw std::runtime_error("Gemma snapshot size query failed");
      allocate_storage(*record, n);
      if (llama_state_seq_get_data_ext(context_, record->data, n, 0, kWholeState) != n) {
        release_storage(*record);
        throw std::runtime_error("Gemma snapshot copy failed");
      }
      record->bytes = n;
      note("save #%llu@%d %.1fMB %.2fms", static_cast<unsigned long long>(record->id), tokens, megabytes(n),
           ms_since(start));
    }
    records_.push_back(record);
    // Sequence 0 equals this snapshot now, so restoring it right away costs nothing.
    current_ = record->id;
  }
  return std::make_shared<LlamaEntry>(std::move(record), released_, this);
}

std::int32_t SnapshotStore::restore(Record& record) {
  if (released()) reap();
  // Sequence 0 still holds this record, so only its use stamp moves.
  if (record.tokens != 0 && record.id == current_) {
    record.stamp = ++stamps_;
    return record.tokens;
  }
  llama_memory_t memory = llama_get_memory(context_);
  llama_memory_seq_rm(memory, 0, -1, -1);
  current_ = 0;
  if (record.tokens == 0) return 0;
  record.stamp = ++stamps_;
  if (record.slot >= 0) {
    llama_memory_seq_cp(memory, record.slot, 0, -1, -1);
    if (!model_.unified) stream_copy_queued_ = true;
  } else if (record.data != nullptr) {
    const auto start = Clock::now();
    // A set returns 0 when the cache lacks room. The partial state is removed, room is made, and
    // the set retried.
    while (llama_state_seq_set_data_ext(context_, record.data, record.bytes, 0, kWholeState) == 0) {
      llama_memory_seq_rm(memory, 0, -1, -1);
      if (!make_room("kv-full")) throw std::runtime_error("Gemma snapshot restore failed");
    }
    ++host_restores_;
    // Promotion: with a free slot, the restored state is copied into it and the host storage is
    // released, so later restores of this record are sequence copies.
    if (!free_slots_.empty()) {
      const std::int32_t s = free_slots_.back();
      free_slots_.pop_back();
      llama_memory_seq_cp(memory, 0, s, -1, -1);
      record.slot = s;
      if (!model_.unified) stream_copy_queued_ = true;
      note("promote #%llu@%d %.1fMB %.2fms", static_cast<unsigned long long>(record.id), record.tokens,
           megabytes(record.bytes), ms_since(start));
      release_storage(record);
    } else {
      note("host-restore #%llu@%d %.1fMB %.2fms", static_cast<unsigned long long>(record.id), record.tokens,
           megabytes(record.bytes), ms_since(start));
    }
  } else {
    // Reached for a record that is neither resident nor on the host, as after a reap or the
    // store's destruction strips it.
    throw std::logic_error("Gemma snapshot storage was released");
  }
  current_ = record.id;
  return record.tokens;
}

void SnapshotStore::size_pool() {
  adopt_pool();
  // Two slab-size spares are kept, or four on the first sizing to prime the pool.
  std::uint64_t want = 2;
  if (slab_ == 0) {
    want = primed_ ? 2 : 4;
    Record* reference = nullptr;
    for (const RecordPtr& record : records_) {
      // The reference is the longest resident snapshot past the sliding window. Without one, or
      // without usable size figures, sizing waits.
      if (record->slot < 0 || record->tokens <= window_) continue;
      if (reference == nullptr || record->tokens > reference->tokens) reference = record.get();
    }
    if (reference == nullptr) return;
    const std::uint64_t full = llama_state_seq_get_size_ext(context_, reference->slot, kWholeState);
    const std::uint64_t partial = llama_state_seq_get_size_ext(context_, reference->slot, kPartialState);
    if (full == 0 || partial >= full) return;
    const auto tokens = static_cast<std::uint64_t>(reference->tokens);
    // bytes per token of the state outside the sliding window, which grows with the snapshot
    const std::uint64_t per_token = (full - partial + tokens - 1) / tokens;
    const std::uint64_t growth =
        static_cast<std::uint64_t>(std::clamp(model_.capacity - reference->tokens, 0, kMaxGrowth));
    // Rounds up to whole 64 MiB steps plus one step of headroom. E.g. full 100,000,000 and partial
    // 60,000,000 bytes at 1000 tokens give 40,000 bytes per token. Capacity 8192 clamps growth to
    // 2048 tokens, so 181,920,000 bytes become 4 steps: 268,435,456.
    slab_ = (full + per_token * growth + (2 * kSlabStep - 1)) / kSlabStep * kSlabStep;
  }
  std::uint64_t count = 0;
  for (ggml_backend_buffer_t buffer : spares_)
    if (ggml_backend_buffer_get_size(buffer) >= slab_) ++count;
  primed_ = true;
  if (count < want) pool_->request(slab_, want - count);
}

void SnapshotStore::maintain(const std::function<bool()>& stop) {
  try {
    if (released()) reap();
    // All tier work waits while a split-cache copy is queued, since demotion reads sequence state
    // to the host.
    if (!stream_copy_queued_) {
      while (!stop()) {
        std::int32_t longest = -1;
        for (const RecordPtr& record : records_)
          if (record->slot >= 0) longest = std::max(longest, record->tokens);
        Record* candidate = nullptr;
        for (const RecordPtr& record : records_) {
          // Far demotion takes resident snapshots more than far_ tokens shorter than the longest,
          // shortest first. E.g. far_ 1000 with resident 3000, 2500 and 1500 tokens demotes only
          // the 1500 one.
          if (record->slot < 0 || record->tokens >= static_cast<std::int64_t>(longest) - far_) continue;
          if (candidate == nullptr || record->tokens < candidate->tokens) candidate = record.get();
        }
        if (candidate == nullptr) break;
        demote(*candidate, "far");
      }
      if (pool_) size_pool();
      // Keeps one slot free so the next save needs no demotion of its own.
      if (model_.resident > 0 && free_slots_.empty() && !stop()) {
        if (released()) {
          reap();
        } else if (Record* candidate = least_recent_resident(); candidate != nullptr) {
          demote(*candidate, "spare");
        }
      }
    }
  } catch (...) {
    // The tier log goes out even when a step throws.
    flush_log();
    throw;
  }
  flush_log();
}

}  // namespace pimlet::llama
