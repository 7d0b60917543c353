#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pimlet::test {

struct BlockBurst {
  long faults = 0;               // page faults the calling thread took for the burst
  std::uintptr_t last_block = 0;  // where its last block lay (freed since)
};

// 2 MiB in 56-byte blocks on the calling thread, the way a thousand-record world is built, then
// freed. On a thread whose heap starts cold that is some 500 page faults.
inline BlockBurst small_block_burst() {
  const auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  std::vector<void*> blocks;
  blocks.reserve(32768);
  const long before = faults();
  for (int i = 0; i < 32768; ++i) blocks.push_back(std::malloc(56));
  BlockBurst burst{faults() - before, reinterpret_cast<std::uintptr_t>(blocks.back())};
  for (void* block : blocks) std::free(block);
  return burst;
}

}  // namespace pimlet::test
