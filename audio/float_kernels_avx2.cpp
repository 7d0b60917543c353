// AVX2 builds of the generic float kernels: 8 floats (4 doubles) per register, blocks of 32, and the
// last partial vector through masked loads and stores. Everything below the pragma is compiled for
// AVX2 (no FMA) and is reached only through float_kernels_avx2, which callers pick by the SIMD level.
#include <immintrin.h>

#include <cstdint>

#include "audio/float_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "audio/float_kernels_lanes.h"
#include "audio/float_lanes_avx2.h"

namespace pimlet {
const FloatKernels float_kernels_avx2 = float_kernels_of<Avx2Lanes>();

}  // namespace pimlet

#pragma GCC pop_options
