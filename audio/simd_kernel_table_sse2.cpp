// SSE2 instance of the fixed-shape kernel table (4 floats or 2 doubles per register). SSE2 is the
// x86-64 baseline, so this file needs no target options.
#include <emmintrin.h>

#include "audio/float_lanes_sse2.h"
#include "audio/simd_kernel_table.h"
#include "audio/simd_kernel_table_lanes.h"

namespace pimlet {
namespace {

struct Sse2TableLanes : Sse2Lanes {
  // Rows 3b, 3b+1, 3b+2 of the first convolution's input from the four frames x of bin b.
  static void conv1_rows(__m128 x, float* out) {
    _mm_storeu_ps(out, shift_up(x));
    _mm_storeu_ps(out + 4, x);
    _mm_storeu_ps(out + 8, shift_down(x));
  }
  // p[0] and p[5], widened.
  static D every_fifth(const float* p) { return _mm_set_pd(p[5], p[0]); }
};

}  // namespace

const SimdKernelTable simd_kernel_table_sse2 = simd_kernel_table_of<Sse2TableLanes>();

}  // namespace pimlet
