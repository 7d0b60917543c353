#include "platform/thread_heap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pimlet::platform {
namespace {

// The readable and writable span of the mapping that holds `address`, from the process's own map.
std::size_t open_span_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::string perms;
    fields >> std::hex >> begin >> dash >> end >> perms;
    if (at >= begin && at < end) return perms.starts_with("rw") ? end - begin : 0;
  }
  return 0;
}

long thread_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct Burst {
  std::size_t reserved = 0;
  std::size_t open_span = 0;
  long faults = 0;
};

// On a thread of its own (so its heap is one only this burst uses): 2 MiB in small blocks, as a
// thousand-record world is built, after reserving `bytes`.
Burst small_blocks_after(std::size_t bytes) {
  Burst burst;
  std::thread([&] {
    burst.reserved = bytes > 0 ? reserve_thread_heap(bytes) : 0;
    std::vector<void*> blocks;
    blocks.reserve(32768);
    const long before = thread_page_faults();
    for (int i = 0; i < 32768; ++i) blocks.push_back(std::malloc(56));
    burst.faults = thread_page_faults() - before;
    burst.open_span = open_span_at(blocks.back());
    for (void* block : blocks) std::free(block);
  }).join();
  return burst;
}

TEST(ThreadHeap, ABurstOnTheThreadFindsItsMemoryReady) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep no per-thread heaps";
#else
  constexpr std::size_t kAsked = 4 << 20;
  const Burst cold = small_blocks_after(0);
  const Burst ready = small_blocks_after(kAsked);
  EXPECT_GE(ready.reserved, kAsked);
  EXPECT_GE(ready.open_span, kAsked);
  // 2 MiB is some 500 pages: the cold thread faults on each, the ready one on none or a few.
  EXPECT_GT(cold.faults, 400);
  EXPECT_LT(ready.faults, 40);
  // A second call on one thread adds nothing.
  std::thread([] {
    EXPECT_GE(reserve_thread_heap(1 << 20), std::size_t{1} << 20);
    EXPECT_EQ(reserve_thread_heap(1 << 20), 0u);
  }).join();
#endif
}

}  // namespace
}  // namespace pimlet::platform
