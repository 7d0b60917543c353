// The mel sums with the processor's fused multiply-add, 8 frames per step. The only fused code of
// the project: -ffp-contract=off still holds, so nothing else here is fused, and the other builds
// reproduce this rounding exactly.
#include <immintrin.h>

#include "audio/yamnet/network_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace pimlet::yamnet {

void mel_log_fma(const MelArgs& a) {
  alignas(32) float acc[8];
  for (int b = 0; b < kBands; ++b) {
    const float* w = a.weights + a.offset[b];
    const float* s = a.spectrum + a.first[b] * kFrames;
    for (int t = 0; t < kFrames; t += 8) {
      __m256 sum = _mm256_set1_ps(a.bias[b]);
      for (int j = 0; j < a.length[b]; ++j)
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(s + j * kFrames + t), _mm256_set1_ps(w[j]), sum);
      _mm256_store_ps(acc, sum);
      for (int l = 0; l < 8; ++l) mel_finish(a, b, t + l, acc[l]);
    }
  }
}

}  // namespace pimlet::yamnet

#pragma GCC pop_options
