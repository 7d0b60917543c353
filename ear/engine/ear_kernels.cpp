/*
 * The scalar builds of the bf16 rounding and the arg-max, the lane merge that the vector builds
 * end with, and the two plain entries. Each entry reads the process SIMD level on every call and
 * runs the SSE2 or AVX2 build at that level; any other level runs the scalar build.
 */
#include "ear/engine/ear_kernels.h"

#include <cstring>
#include <limits>

#include "audio/simd_level.h"

namespace pimlet::ear {

// The float's bits are copied into an integer and back through memcpy, so they are handled as an
// integer without a pointer cast. Each element is read before it is written, so dst may equal src.
void round_to_bf16_scalar(const float* src, float* dst, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, src + i, 4);
    b = bf16_round_bits(b);
    std::memcpy(dst + i, &b, 4);
  }
}

std::uint32_t argmax_f32_scalar(const float* x, std::uint64_t n) {
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t at = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      at = static_cast<std::uint32_t>(i);
    }
  }
  return at;
}

std::uint32_t argmax_merge_lanes(const float* lane_max, const std::uint32_t* lane_index, int lanes, const float* x,
                                 std::uint64_t start, std::uint64_t n) {
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t at = 0;
  bool any = false;
  for (int l = 0; l < lanes; ++l) {
    // Skips lanes whose index is still UINT32_MAX. Such a lane's -inf maximum has no real
    // position, so it must not take part.
    if (lane_index[l] == std::numeric_limits<std::uint32_t>::max()) continue;
    // The first live lane is taken whatever its value, so even a -inf maximum sets the index. On
    // equal maxima the smaller index wins: lanes (5.0 at 9) and (5.0 at 2) give 2, as a scalar
    // pass would.
    if (!any || lane_max[l] > best || (lane_max[l] == best && lane_index[l] < at)) {
      best = lane_max[l];
      at = lane_index[l];
      any = true;
    }
  }
  // The tail uses strict greater-than, so an equal value in the tail never displaces the earlier
  // index taken from the lanes.
  for (std::uint64_t i = start; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      at = static_cast<std::uint32_t>(i);
    }
  }
  return at;
}

void round_to_bf16(const float* src, float* dst, std::uint64_t n) {
  switch (simd_level()) {
    case SimdLevel::sse2:
      return round_to_bf16_sse2(src, dst, n);
    case SimdLevel::avx2:
      return round_to_bf16_avx2(src, dst, n);
    default:
      return round_to_bf16_scalar(src, dst, n);
  }
}

std::uint32_t argmax_f32(const float* x, std::uint64_t n) {
  switch (simd_level()) {
    case SimdLevel::sse2:
      return argmax_f32_sse2(x, n);
    case SimdLevel::avx2:
      return argmax_f32_avx2(x, n);
    default:
      return argmax_f32_scalar(x, n);
  }
}

}  // namespace pimlet::ear
