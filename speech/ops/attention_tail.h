#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/engine/ort_api.h"
#include "speech/ops/input_shape.h"

namespace pimlet::pocket_tts {

// Adds the mask row of query i and head h to T scores, then makes them probabilities in place
// (no guard: a row of all -inf becomes NaN). Masks of rank other than 1, 2 or 4 raise
// "AttentionTail unsupported mask shape".
void add_mask_softmax(float* row, const float* mask, const InputShape& mask_shape, std::int64_t i, std::int64_t h,
                      std::int64_t T);

// What every head task of one AttentionTail call reads.
struct AttentionHeadWork {
  float* scratch = nullptr;
  const float* q = nullptr;
  const float* state = nullptr;
  const float* new_keys = nullptr;
  const float* new_values = nullptr;
  const float* mask = nullptr;
  InputShape mask_shape;
  float* output = nullptr;
  float scale = 1.0f;
  std::int64_t H = 0, Q = 0, D = 0, P = 0, T = 0;
  std::size_t value_offset = 0;  // C*H*D: the value cache within the state
};

// Attention of Q new queries per head over P cached positions ([2, 1, C, H, D]) and the Q new ones.
class AttentionTailKernel {
 public:
  static constexpr const char* kName = "AttentionTail";
  static constexpr std::size_t kInputs = 7;
  static constexpr std::size_t kOutputs = 1;
  static ONNXTensorElementDataType input_type(std::size_t index) {
    return index == 4 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }

  AttentionTailKernel() { scratch_.reserve(32768); }
  void compute(OrtKernelContext* context);

  // Mode 0: the heads one after another over one block of Q score rows.
  void run_serial(const AttentionHeadWork& work);

 private:
  OrtKernelContext* context_ = nullptr;
  std::vector<float> scratch_;
  friend void attention_tail_heads(AttentionTailKernel& kernel, AttentionHeadWork& work);
};

// Modes 1 to 3: a block of score rows per head; the heads spread over the session's intra-op
// threads in mode 3, and in mode 2 when there are two or more queries.
void attention_tail_heads(AttentionTailKernel& kernel, AttentionHeadWork& work);

// Calls of attention_tail_heads that handed their heads to the intra-op threads (a test hook).
std::uint64_t attention_parallel_runs();

}  // namespace pimlet::pocket_tts
