#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pimlet::pocket_tts {

// What every task of one DecoderConvTransposeOverlap call reads; weights packed in blocks of six output
// channels (pack_conv_transpose_weights).
struct ConvTransposeOverlapTask {
  const float* x = nullptr;
  const float* packed_current = nullptr;
  const float* packed_overlap = nullptr;
  const float* bias = nullptr;
  const float* state = nullptr;
  float* y = nullptr;
  float* new_state = nullptr;
  std::int64_t C = 0, T = 0, S = 0, O = 0;
  std::int64_t blocks = 0, tile = 0, tiles = 0;
};

// What every task of one AccelConv call reads.
struct AccelConvTask {
  const float* x = nullptr;
  const float* packed = nullptr;
  const float* bias = nullptr;
  float* y = nullptr;
  std::int64_t Cin = 0, Tin = 0, K = 0, Cout = 0, Tout = 0;
  std::int64_t blocks = 0, tile = 0, tiles = 0;
  bool elu = false;
};

// [S, C, O] taps as, per sub-position s and block of six output channels, rows of the block's weights for
// each input channel.
void pack_conv_transpose_weights(const float* w, std::int64_t S, std::int64_t C, std::int64_t O,
                                 std::vector<float>& out);
// [K, Cout, Cin] taps as, per block of six output channels, rows of the block's weights for each input
// channel and, within it, each tap.
void pack_accel_conv_weights(const float* w, std::int64_t K, std::int64_t Cout, std::int64_t Cin,
                             std::vector<float>& out);

// Task i of a call: block i mod blocks over time tile i div blocks. The 4-lane (SSE2) and 8-lane (AVX2)
// builds add in the same order.
void conv_transpose_overlap_task_sse2(void* record, std::size_t i);
void conv_transpose_overlap_task_avx2(void* record, std::size_t i);
void accel_conv_task_sse2(void* record, std::size_t i);
void accel_conv_task_avx2(void* record, std::size_t i);

}  // namespace pimlet::pocket_tts
