#include "platform/thread_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/block_burst.h"

namespace pimlet::platform {
namespace {

// The readable and writable span of the mapping that holds `at`, from the process's own map.
std::size_t open_span_at(std::uintptr_t at) {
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

struct Reserved {
  std::size_t bytes = 0;
  test::BlockBurst burst;
};

// A burst on a thread of its own (so its heap is one only this burst uses), after reserving `bytes`.
Reserved burst_after_reserving(std::size_t bytes) {
  Reserved reserved;
  std::thread([&] {
    reserved.bytes = bytes > 0 ? reserve_thread_heap(bytes) : 0;
    reserved.burst = test::small_block_burst();
  }).join();
  return reserved;
}

TEST(ThreadHeap, ABurstOnTheThreadFindsItsMemoryReady) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep no per-thread heaps";
#else
  constexpr std::size_t kAsked = 4 << 20;
  const test::BlockBurst cold = burst_after_reserving(0).burst;
  const Reserved ready = burst_after_reserving(kAsked);
  EXPECT_GE(ready.bytes, kAsked);
  EXPECT_GE(open_span_at(ready.burst.last_block), kAsked);
  // The cold thread faults on each of the burst's pages, the ready one on none or a few.
  EXPECT_GT(cold.faults, 400);
  EXPECT_LT(ready.burst.faults, 40);
  // A second call on one thread adds nothing.
  std::thread([] {
    EXPECT_GE(reserve_thread_heap(1 << 20), std::size_t{1} << 20);
    EXPECT_EQ(reserve_thread_heap(1 << 20), 0u);
  }).join();
#endif
}

}  // namespace
}  // namespace pimlet::platform
