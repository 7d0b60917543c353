#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "brain/model/text_model.h"

struct llama_context;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;

namespace pimlet::llama {

class LlamaModel;
class HostBufferPool;

// Saved states of sequence 0 in two tiers: resident, as a copy in one of the context's extra
// sequences (a slot: saving and restoring is a cheap sequence copy), and host, as a byte copy of
// the sequence state. Snapshots are demoted to the host when slots or the cache run out, when they
// fall far behind the longest one, and to keep a slot spare; a host snapshot restored while a slot
// is free is promoted back. Brain worker thread only; every tier move is written to a tier log that
// goes out as one line after each model operation.
class SnapshotStore {
 public:
  struct Record {
    std::int32_t tokens = 0;  // token count of sequence 0 when saved
    std::int32_t slot = -1;   // the sequence that holds it, or -1
    std::uint64_t stamp = 0;  // larger is more recently used
    std::uint64_t id = 0;     // unique in the store, from 1
    ggml_backend_buffer_t host_buffer = nullptr;
    std::unique_ptr<std::uint8_t[]> heap;  // used when the device has no host buffer type
    std::uint8_t* data = nullptr;          // start of the host copy
    std::uint64_t bytes = 0;               // bytes of state stored at data
    std::uint64_t capacity = 0;            // size of the storage at data
    std::atomic<bool> released{false};     // its entry is gone; dropped at the next reap
  };
  using RecordPtr = std::shared_ptr<Record>;

  // Most buffers kept as spares; the surplus goes back to the pool to be freed.
  static constexpr std::size_t max_spares = 4;

  SnapshotStore(const LlamaModel& model, std::int32_t far);
  // host_type replaces the device's host buffer type (tests use the CPU buffer type).
  SnapshotStore(const LlamaModel& model, std::int32_t far, ggml_backend_buffer_type_t host_type);
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // Snapshot of sequence 0 holding `tokens` tokens.
  std::shared_ptr<const Snapshot::Entry> save(std::int32_t tokens);
  // Makes sequence 0 equal to the record; returns its token count.
  std::int32_t restore(Record& record);
  // Frees room in the cache: reaps released records, else demotes the least recently used
  // resident snapshot. False when nothing could be freed.
  bool make_room(const char* reason);
  // Idle work: far and spare demotions and sizing the pool's buffers. Stops early on stop().
  void maintain(const std::function<bool()>& stop);
  void reap();
  void flush_log();

  // Host bytes held: storage of host snapshots and spare buffers.
  std::uint64_t host_bytes() const;
  // The record behind an entry saved by this store, or null for any other entry.
  RecordPtr record_of(const Snapshot::Entry& entry) const;

  std::uint64_t current() const { return current_; }
  void set_current(std::uint64_t id) { current_ = id; }
  bool stream_copy_queued() const { return stream_copy_queued_; }
  void clear_stream_copy() { stream_copy_queued_ = false; }
  bool released() const { return released_->load(); }
  const std::vector<RecordPtr>& records() const { return records_; }
  // Restores that copied a snapshot back from host memory.
  std::uint64_t host_restores() const { return host_restores_; }
  std::size_t free_slots() const { return free_slots_.size(); }
  std::size_t spare_count() const { return spares_.size(); }
  std::uint64_t slab() const { return slab_; }
  HostBufferPool* pool() const { return pool_.get(); }

 private:
  template <class T>
  struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{32})); }
    void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{32}); }
    bool operator==(const AlignedAllocator&) const { return true; }
  };

  void allocate_storage(Record& record, std::uint64_t n);
  void copy_to_host(Record& record, std::int32_t sequence);
  void demote(Record& record, const char* reason);
  void release_storage(Record& record);
  void adopt_pool();
  void compact_window();
  void size_pool();
  Record* least_recent_resident();
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const LlamaModel& model_;
  llama_context* context_;
  std::int32_t far_;
  std::int32_t window_;
  bool compact_ = false;
  bool stream_copy_queued_ = false;              // split cache: a copy that llama.cpp runs at the next decode
  std::shared_ptr<std::atomic<bool>> released_;  // set by entry destructors on any thread
  ggml_backend_buffer_type_t host_type_ = nullptr;
  std::vector<RecordPtr> records_;        // in save order
  std::vector<std::int32_t> free_slots_;  // a stack: slot 1 is taken first
  std::vector<ggml_backend_buffer_t> spares_;
  std::uint64_t stamps_ = 0;
  std::uint64_t ids_ = 0;
  std::uint64_t current_ = 0;  // id of the record sequence 0 holds exactly, 0 when none
  std::uint64_t host_restores_ = 0;
  std::string log_;
  std::uint64_t slab_ = 0;
  bool primed_ = false;
  std::unique_ptr<HostBufferPool> pool_;
  std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>> staging_;
};

}  // namespace pimlet::llama
