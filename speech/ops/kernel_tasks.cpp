/*
 * Keeps the cache keys for packed weights, the tile sizing rule and the dispatcher that spreads
 * kernel tasks over ONNX Runtime's intra-op threads. Relaxed atomic counters record packings and
 * parallel runs for test hooks.
 */
#include "speech/ops/kernel_tasks.h"

#include <algorithm>
#include <atomic>

#include "speech/ops/pool_handoff.h"

namespace pimlet::pocket_tts {
namespace {

std::atomic<std::uint64_t> g_packings{0};
std::atomic<std::uint64_t> g_parallel{0};

}  // namespace

void PackedWeights::set_key(const float* from, std::int64_t e0, std::int64_t e1, std::int64_t e2) {
  source = from;
  extents[0] = e0;
  extents[1] = e1;
  extents[2] = e2;
  g_packings.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t packed_weight_builds() { return g_packings.load(std::memory_order_relaxed); }

std::int64_t tile_length(std::int64_t channels) {
  // 196608 bytes is 192 KiB, at four bytes per float per channel. Example: 100 channels fit 491
  // steps, rounded down to 480.
  const std::int64_t fit = 196608 / (4 * std::max<std::int64_t>(channels, 1));
  return std::clamp<std::int64_t>(fit / 16 * 16, 16, 1024);
}

void run_kernel_tasks(OrtKernelContext* context, void (*task)(void*, std::size_t), std::size_t n,
                      double work_estimate, void* record) {
  if (context != nullptr && n >= 2 && work_estimate >= 1048576.0) {
    g_parallel.fetch_add(1, std::memory_order_relaxed);
    PoolRun run{task, record};
    pool_release(&run);
    // `ParallelFor` calls `pool_task` with `&run` for each index. `pool_release` and
    // `pool_acquire` bracket that call.
    Ort::KernelContext(context).ParallelFor(pool_task, n, 0, &run);
    pool_acquire(&run);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) task(record, i);
}

std::uint64_t kernel_task_parallel_runs() { return g_parallel.load(std::memory_order_relaxed); }

}  // namespace pimlet::pocket_tts
