#include "audio/simd_level.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/cpu_features.h"

namespace pimlet {
namespace {

SimdLevel probe() {
  using platform::cpuid;
  if (cpuid(0).eax < 7) return SimdLevel::sse2;
  const auto leaf1 = cpuid(1);
  constexpr std::uint32_t osxsave = 1u << 27, avx = 1u << 28;
  if ((leaf1.ecx & osxsave) == 0 || (leaf1.ecx & avx) == 0) return SimdLevel::sse2;
  // The OS must save both the SSE and the AVX register state, else AVX code faults.
  if ((platform::xgetbv0() & 0x6) != 0x6) return SimdLevel::sse2;
  constexpr std::uint32_t avx2 = 1u << 5;
  return (cpuid(7, 0).ebx & avx2) != 0 ? SimdLevel::avx2 : SimdLevel::sse2;
}

// Racing first callers may each work the level out; they store the same value.
std::atomic<std::int32_t> level_cache{-1};

}  // namespace

SimdLevel cpu_simd_level() {
  static const SimdLevel answer = probe();
  return answer;
}

SimdLevel simd_level() {
  const std::int32_t cached = level_cache.load(std::memory_order_relaxed);
  if (cached >= 0) return static_cast<SimdLevel>(cached);

  const char* value = std::getenv("PIMLET_SIMD");
  SimdLevel chosen;
  // Values of 16 characters or more are treated as unset, like an empty one; names are exact.
  const bool named = value != nullptr && value[0] != '\0' && std::strlen(value) <= 15;
  if (named && std::strcmp(value, "scalar") == 0) {
    chosen = SimdLevel::scalar;
  } else if (named && std::strcmp(value, "sse2") == 0) {
    chosen = SimdLevel::sse2;
  } else if (named && std::strcmp(value, "avx2") == 0) {
    chosen = cpu_simd_level() == SimdLevel::avx2 ? SimdLevel::avx2 : SimdLevel::sse2;
  } else if (named && std::strcmp(value, "neon") == 0) {
    chosen = SimdLevel::scalar;  // no NEON builds on x86-64
  } else {
    chosen = cpu_simd_level();
  }
  level_cache.store(static_cast<std::int32_t>(chosen), std::memory_order_relaxed);
  return chosen;
}

}  // namespace pimlet
