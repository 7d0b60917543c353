#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/engine/ort_api.h"
#include "speech/ops/input_shape.h"

namespace pimlet::pocket_tts {

// Adds the mask row to C ring scores and makes them probabilities in place; a row whose maximum or
// sum is not finite becomes zeros. Masks of rank other than 1, 2 or 4 raise
// "DecoderAttentionTail unsupported mask shape".
void decoder_add_mask_softmax(float* row, const float* mask, const InputShape& mask_shape, std::int64_t i,
                              std::int64_t h, std::int64_t C);

// Attention of Q new queries over a ring of C slots per head ([2, 1, H, C, D]) as it will be once the Q
// new keys and values are written to the slots the index input names, without writing the ring.
class DecoderAttentionTailKernel {
 public:
  static constexpr const char* kName = "DecoderAttentionTail";
  static constexpr std::size_t kInputs = 7;
  static constexpr std::size_t kOutputs = 1;
  static ONNXTensorElementDataType input_type(std::size_t index) {
    return index == 4 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }

  DecoderAttentionTailKernel() {
    ring_scores_.reserve(16384);
    new_scores_.reserve(256);
  }
  void compute(OrtKernelContext* context);

 private:
  std::vector<float> ring_scores_, new_scores_;
};

}  // namespace pimlet::pocket_tts
