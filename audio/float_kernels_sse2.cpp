// SSE2 builds of the generic float kernels: 4 floats (or 2 doubles) per register, blocks of 16
// elements, and the last partial vector through a small buffer. SSE2 is the x86-64 baseline, so this
// file needs no target options.
#include <emmintrin.h>

#include <cstdint>

#include "audio/float_kernels.h"
#include "audio/float_kernels_lanes.h"
#include "audio/float_lanes_sse2.h"

namespace pimlet {
const FloatKernels float_kernels_sse2 = float_kernels_of<Sse2Lanes>();

}  // namespace pimlet
