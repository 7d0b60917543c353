#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/engine/ort_api.h"

namespace pimlet::pocket_tts {

// A weight tensor packed for a vector path, keyed by the tensor's data address and its three extents.
// The models' weights are constant initializers, so the contents at one address never change.
struct PackedWeights {
  std::vector<float> data;
  const float* source = nullptr;
  std::int64_t extents[3] = {-1, -1, -1};

  bool matches(const float* from, std::int64_t e0, std::int64_t e1, std::int64_t e2) const {
    return source == from && extents[0] == e0 && extents[1] == e1 && extents[2] == e2;
  }
  void set_key(const float* from, std::int64_t e0, std::int64_t e1, std::int64_t e2);
};

// Weight packings made since the process began (a test hook).
std::uint64_t packed_weight_builds();

// Time steps of one task: as many whole steps of `channels` float channels as fit in 192 KiB, a
// multiple of 16 from 16 to 1024.
std::int64_t tile_length(std::int64_t channels);

// Runs task(record, i) for i < n: on the session's intra-op threads when there is a context, two or more
// tasks and an estimate of at least 1,048,576; otherwise in order on the calling thread.
void run_kernel_tasks(OrtKernelContext* context, void (*task)(void*, std::size_t), std::size_t n,
                      double work_estimate, void* record);

// Calls of run_kernel_tasks that went to the intra-op threads (a test hook).
std::uint64_t kernel_task_parallel_runs();

// v for v > 0, else expf(v) - 1 (a NaN stays NaN).
inline float elu(float v) { return v > 0.0f ? v : std::exp(v) + (-1.0f); }

}  // namespace pimlet::pocket_tts
