#pragma once

#include <cstdint>

namespace pimlet::ear {

// The two hot loops of the decoder side, each in a scalar, an SSE2 and an AVX2 build. The plain
// entries run the build of the process SIMD level, read at every call; every build returns the
// bits of the scalar one.

// dst[i] = src[i] rounded to bfloat16 precision (nearest, ties to even) and kept as a float; a NaN
// becomes a quiet NaN, values beyond the largest bfloat16 become infinities. dst may be src.
void round_to_bf16(const float* src, float* dst, std::uint64_t n);
void round_to_bf16_scalar(const float* src, float* dst, std::uint64_t n);
void round_to_bf16_sse2(const float* src, float* dst, std::uint64_t n);
void round_to_bf16_avx2(const float* src, float* dst, std::uint64_t n);  // only with usable AVX2

// The first index of the maximum: the running maximum starts at -inf and moves only on a strictly
// greater value, so NaN never wins and the answer is 0 when nothing exceeds -inf (or n is 0).
std::uint32_t argmax_f32(const float* x, std::uint64_t n);
std::uint32_t argmax_f32_scalar(const float* x, std::uint64_t n);
std::uint32_t argmax_f32_sse2(const float* x, std::uint64_t n);
std::uint32_t argmax_f32_avx2(const float* x, std::uint64_t n);  // only with usable AVX2

// One lane's scalar bf16 rounding, shared by the tails of the vector builds.
inline std::uint32_t bf16_round_bits(std::uint32_t b) {
  if ((b & 0x7FFFFFFFU) > 0x7F800000U) return (b | 0x00400000U) & 0xFFFF0000U;
  return (b + 0x7FFFU + ((b >> 16) & 1U)) & 0xFFFF0000U;
}

// Merges vector lanes of (maximum, first index) and the tail from `start`: lanes with index
// UINT32_MAX were never touched; the greater value wins, equal values keep the smaller index.
std::uint32_t argmax_merge_lanes(const float* lane_max, const std::uint32_t* lane_index, int lanes, const float* x,
                                 std::uint64_t start, std::uint64_t n);

}  // namespace pimlet::ear
