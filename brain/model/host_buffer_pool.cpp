/*
 * Moves slow buffer allocation and freeing onto one background thread that shares a mutex-guarded
 * state with its callers. give queues buffers to be freed, request sets a wanted size and count,
 * and adopt takes what is ready and clears the request. The thread frees queued buffers first,
 * then allocates while fewer than min(requested, max_ready) are ready, and otherwise sleeps on
 * wake, signalling idle. The destructor stops the thread, then frees every buffer still held.
 */
#include "brain/model/host_buffer_pool.h"

#include <algorithm>
#include <utility>

#include "ggml-backend.h"

namespace pimlet::llama {

HostBufferPool::HostBufferPool(ggml_backend_buffer_type_t type)
    : HostBufferPool(Allocator{[type](std::size_t size) { return ggml_backend_buft_alloc_buffer(type, size); },
                               [](ggml_backend_buffer_t buffer) { ggml_backend_buffer_free(buffer); }}) {}

HostBufferPool::HostBufferPool(Allocator allocator) : allocator_(std::move(allocator)) {
  ready_.reserve(8);
  release_.reserve(8);
  // The thread starts last, after allocator_ and the reserved vectors it uses are in place.
  thread_ = std::thread([this] { run(); });
}

HostBufferPool::~HostBufferPool() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the lock so the thread sees it when it next checks.
    stop_ = true;
  }
  wake_.notify_one();
  idle_.notify_all();
  // Joining first means the thread no longer touches ready_ or release_ when they are freed here.
  thread_.join();
  for (ggml_backend_buffer_t buffer : ready_) allocator_.release(buffer);
  for (ggml_backend_buffer_t buffer : release_) allocator_.release(buffer);
}

void HostBufferPool::give(ggml_backend_buffer_t buffer) {
  {
    std::lock_guard lock(mutex_);
    release_.push_back(buffer);
  }
  wake_.notify_one();
}

void HostBufferPool::request(std::uint64_t slab, std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    slab_ = slab;
    requested_ = count;
  }
  wake_.notify_one();
}

std::vector<ggml_backend_buffer_t> HostBufferPool::adopt() {
  std::lock_guard lock(mutex_);
  std::vector<ggml_backend_buffer_t> taken;
  taken.swap(ready_);
  ready_.reserve(8);
  // Zeroing requested_ stops further filling until the next request.
  requested_ = 0;
  return taken;
}

void HostBufferPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stop_ || (!busy_ && !has_work()); });
}

// Never more than max_ready: asking for more would allocate and free the surplus for ever.
bool HostBufferPool::wants_more() const { return ready_.size() < std::min<std::uint64_t>(requested_, max_ready); }

bool HostBufferPool::has_work() const { return !release_.empty() || wants_more(); }

void HostBufferPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) break;
    if (!release_.empty()) {
      ggml_backend_buffer_t buffer = release_.back();
      release_.pop_back();
      // busy_ keeps wait_idle from returning while a free runs outside the lock.
      busy_ = true;
      lock.unlock();
      allocator_.release(buffer);
      lock.lock();
      busy_ = false;
      continue;
    }
    if (wants_more()) {
      const std::uint64_t size = slab_;
      busy_ = true;
      lock.unlock();
      ggml_backend_buffer_t buffer = allocator_.allocate(static_cast<std::size_t>(size));
      lock.lock();
      busy_ = false;
      if (buffer == nullptr) {
        requested_ = 0;  // no retry until the store asks again
      } else if (slab_ == size && ready_.size() < max_ready) {
        ready_.push_back(buffer);
      } else {
        release_.push_back(buffer);  // the wanted size changed meanwhile: freed on a later pass
      }
      continue;
    }
    idle_.notify_all();
    wake_.wait(lock);
  }
  idle_.notify_all();
}

}  // namespace pimlet::llama
