#pragma once

#include <cstddef>

// ONNX Runtime's intra-op pool hands work to its threads with synchronisation that ThreadSanitizer does
// not see (the library is not instrumented). Under ThreadSanitizer the hand-off is announced around each
// task, so the checker sees what the pool guarantees: a task sees what the caller wrote before the
// parallel run, and the caller sees what every task wrote once the run returns. Elsewhere these are no-ops.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace pimlet::pocket_tts {

inline void pool_release(void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(address);
#else
  (void)address;
#endif
}

inline void pool_acquire(void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(address);
#else
  (void)address;
#endif
}

// The task record and function of one parallel run, and the trampoline the pool calls.
struct PoolRun {
  void (*task)(void*, std::size_t);
  void* record;
};

inline void pool_task(void* data, std::size_t i) {
  auto* run = static_cast<PoolRun*>(data);
  pool_acquire(run);
  run->task(run->record, i);
  pool_release(run);
}

}  // namespace pimlet::pocket_tts
