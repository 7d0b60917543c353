#include "platform/thread_heap.h"

#include <cstdlib>

namespace pimlet::platform {
namespace {

// Below the allocator's smallest threshold for separate mappings, so every block comes from the
// thread's own heap.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMostBlocks = 1024;
constexpr std::size_t kPage = 4096;

// The last block taken, the one nearest the heap's top, held while the thread lives: freed memory
// next to the top is handed back to the system, memory below a block in use is kept.
struct Fence {
  void* block = nullptr;
  ~Fence() { std::free(block); }
};
thread_local Fence fence;

}  // namespace

std::size_t reserve_thread_heap(std::size_t bytes) noexcept {
  // glibc opens a thread's heap a little at a time, a system call per step, and each new page faults
  // on its first touch: a first burst of small allocations paid a thousand of each (on a virtual
  // machine, half of the burst's time). Here they are paid once, in 64 KiB steps.
  if (fence.block != nullptr) return 0;
  void* held[kMostBlocks];
  std::size_t count = 0;
  while (count < kMostBlocks && count * kBlock < bytes) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    // One write a page; through a volatile pointer, since the compiler may drop stores to memory that
    // is freed unread.
    volatile char* page = static_cast<char*>(block);
    for (std::size_t at = 0; at < kBlock; at += kPage) page[at] = 0;
    held[count++] = block;
  }
  if (count == 0) return 0;
  fence.block = held[--count];
  for (std::size_t i = count; i > 0; --i) std::free(held[i - 1]);
  return (count + 1) * kBlock;
}

}  // namespace pimlet::platform
