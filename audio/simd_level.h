#pragma once

#include <cstdint>

namespace pimlet {

// The process-wide kernel level; the values are also the accepted names of "PIMLET_SIMD".
enum class SimdLevel : std::uint8_t { scalar = 0, sse2 = 1, avx2 = 2, neon = 3 };

// 0, 1 or 2, chosen on the first call from "PIMLET_SIMD" or the processor probe, then fixed.
// Kernel call sites read it at every call: 1 runs the SSE2 build, 2 the AVX2 build, else scalar.
SimdLevel simd_level();

// 2 when the processor and the operating system support AVX2 code, else 1 (SSE2 is baseline).
SimdLevel cpu_simd_level();

}  // namespace pimlet
