#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;

namespace pimlet::llama {

// Allocates and frees the snapshot store's pinned host buffers on a thread of its own, because
// both are slow; the brain worker then finds a buffer of the right size ready when it demotes.
class HostBufferPool {
 public:
  // How buffers are made and freed (the device's host buffer type, or a stand-in in tests).
  struct Allocator {
    std::function<ggml_backend_buffer_t(std::size_t)> allocate;  // null when it fails
    std::function<void(ggml_backend_buffer_t)> release;
  };

  // At most this many buffers wait in ready, so stale sizes waste little memory.
  static constexpr std::size_t max_ready = 4;

  explicit HostBufferPool(ggml_backend_buffer_type_t type);
  explicit HostBufferPool(Allocator allocator);
  ~HostBufferPool();
  HostBufferPool(const HostBufferPool&) = delete;
  HostBufferPool& operator=(const HostBufferPool&) = delete;

  // Hands a buffer over to be freed on the pool thread.
  void give(ggml_backend_buffer_t buffer);
  // Asks for count ready buffers of slab bytes each.
  void request(std::uint64_t slab, std::uint64_t count);
  // Takes every ready buffer and cancels what is still asked for.
  std::vector<ggml_backend_buffer_t> adopt();

  // Blocks until the pool thread has nothing left to do (for tests).
  void wait_idle();

 private:
  void run();
  bool wants_more() const;
  bool has_work() const;

  Allocator allocator_;
  std::mutex mutex_;  // guards every field below
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<ggml_backend_buffer_t> ready_;
  std::vector<ggml_backend_buffer_t> release_;
  std::uint64_t slab_ = 0;
  std::uint64_t requested_ = 0;
  bool busy_ = false;  // the thread is allocating or freeing outside the lock
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pimlet::llama
