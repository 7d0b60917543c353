#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "speech/ops/conv_kernels.h"
#include "speech/ops/kernel_tasks.h"

// Only the code below is built for AVX2: the headers above keep their plain builds.
#pragma GCC target("avx2")

namespace pimlet::pocket_tts {
namespace {

struct Lanes {
  static constexpr int kWidth = 8;
  using Vec = __m256;
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec broadcast(float v) { return _mm256_set1_ps(v); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
};

}  // namespace
}  // namespace pimlet::pocket_tts

#include "speech/ops/conv_kernels_lanes.h"

namespace pimlet::pocket_tts {

void conv_transpose_overlap_task_avx2(void* record, std::size_t i) { conv_transpose_overlap_task_lanes(record, i); }
void accel_conv_task_avx2(void* record, std::size_t i) { accel_conv_task_lanes(record, i); }

}  // namespace pimlet::pocket_tts
