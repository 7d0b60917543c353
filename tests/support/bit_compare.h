#pragma once

// What kernel tests share: a float's bits (compared exactly, so NaN payloads and signed zeros count),
// a sentinel for guard slots, and the list of builds (scalar, SSE2, AVX2 where the processor runs it)
// of one kernel set.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/simd_level.h"

namespace pimlet::test {

// A signalling NaN no kernel produces: written past the end of outputs to catch overruns.
inline constexpr std::uint32_t kSentinel = 0x7FBADBADu;

inline std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline float from_bits(std::uint32_t u) {
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// One build of a kernel set: a table pointer or a function pointer, named for messages.
template <typename Impl>
struct SimdBuild {
  std::string name;
  Impl impl;
};

// The SIMD builds this processor can run, each compared with the scalar build.
template <typename Impl>
std::vector<SimdBuild<Impl>> simd_builds_of(Impl sse2, Impl avx2) {
  std::vector<SimdBuild<Impl>> builds{{"sse2", sse2}};
  if (cpu_simd_level() == SimdLevel::avx2) builds.push_back({"avx2", avx2});
  return builds;
}

template <typename Impl>
std::vector<SimdBuild<Impl>> all_builds_of(Impl scalar, Impl sse2, Impl avx2) {
  std::vector<SimdBuild<Impl>> builds{{"scalar", scalar}};
  for (const auto& b : simd_builds_of(sse2, avx2)) builds.push_back(b);
  return builds;
}

}  // namespace pimlet::test
