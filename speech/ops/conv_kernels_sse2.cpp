/*
 * Binds the lane-generic convolution tasks to four-wide SSE2 float vectors. `Lanes` is declared
 * before `conv_kernels_lanes.h` is included, and the two exported entry points forward each task
 * index to the generic routines.
 */
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "speech/ops/conv_kernels.h"
#include "speech/ops/kernel_tasks.h"


namespace pimlet::pocket_tts {
namespace {

struct Lanes {
  static constexpr int kWidth = 4;
  using Vec = __m128;
  static Vec zero() { return _mm_setzero_ps(); }
  // The loads and stores are unaligned, so packed regions and tensor rows need no 16-byte
  // alignment.
  static Vec load(const float* p) { return _mm_loadu_ps(p); }
  static Vec broadcast(float v) { return _mm_set1_ps(v); }
  static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
  static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
};

}  // namespace
}  // namespace pimlet::pocket_tts

#include "speech/ops/conv_kernels_lanes.h"

namespace pimlet::pocket_tts {

void conv_transpose_overlap_task_sse2(void* record, std::size_t i) { conv_transpose_overlap_task_lanes(record, i); }
void accel_conv_task_sse2(void* record, std::size_t i) { accel_conv_task_lanes(record, i); }

}  // namespace pimlet::pocket_tts
