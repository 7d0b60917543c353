// AVX2 instance of the fixed-shape kernel table (8 floats or 4 doubles per register; the small
// rearrangements of the convolution inputs stay 128 bits wide). Everything below the pragma is
// compiled for AVX2 (no FMA) and is reached only through simd_kernel_table_avx2.
#include <immintrin.h>

#include "audio/simd_kernel_table.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/float_lanes_avx2.h"
#include "audio/simd_kernel_table_lanes.h"

namespace pimlet {
namespace {

struct Avx2TableLanes : Avx2Lanes {
  // Rows 3b, 3b+1, 3b+2 of the first convolution's input from the four frames x of bin b.
  static void conv1_rows(__m128 x, float* out) {
    _mm256_storeu_ps(out, _mm256_set_m128(x, shift_up(x)));
    _mm_storeu_ps(out + 8, shift_down(x));
  }
  // p[0], p[5], p[10] and p[15], widened: a stride-5 gather of four floats.
  static D every_fifth(const float* p) { return _mm256_cvtps_pd(_mm_i32gather_ps(p, _mm_set_epi32(15, 10, 5, 0), 4)); }
};

}  // namespace

const SimdKernelTable simd_kernel_table_avx2 = simd_kernel_table_of<Avx2TableLanes>();

}  // namespace pimlet

#pragma GCC pop_options
