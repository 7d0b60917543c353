#pragma once

#include <cstddef>
#include <vector>

#include "speech/engine/ort_api.h"
#include "speech/ops/kernel_tasks.h"

namespace pimlet::pocket_tts {

struct ConvTransposeOverlapTask;

// A transposed convolution with a kernel of twice the stride S over one block of T frames, the
// overlapping tail carried in an explicit state: x [1, C, T], taps W1 and W2 [S, C, O], bias [O] and
// state [1, O, S] give y [1, O, S*T] and the next state [1, O, S].
class ConvTransposeOverlapKernel {
 public:
  static constexpr const char* kName = "DecoderConvTransposeOverlap";
  static constexpr std::size_t kInputs = 5;
  static constexpr std::size_t kOutputs = 2;
  static ONNXTensorElementDataType input_type(std::size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }

  ConvTransposeOverlapKernel() {
    transposed_.reserve(131072);
    current_.reserve(131072);
    overlap_.reserve(131072);
  }
  void compute(OrtKernelContext* context);
  void compute_single_thread(const ConvTransposeOverlapTask& task, const float* w_current, const float* w_overlap);

 private:
  std::vector<float> transposed_, current_, overlap_;
  PackedWeights packed_current_, packed_overlap_;
};

// A stride-1 valid convolution with bias, x [1, Cin, Tin] and w [K, Cout, Cin] giving y [1, Cout,
// Tin - K + 1]; AccelConvElu applies ELU to the result.
class AccelConvKernel {
 public:
  static constexpr std::size_t kInputs = 3;
  static constexpr std::size_t kOutputs = 1;
  static ONNXTensorElementDataType input_type(std::size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }

  explicit AccelConvKernel(bool elu) : elu_(elu) {}
  void compute(OrtKernelContext* context);

 private:
  bool elu_;
  PackedWeights packed_;
};

struct AccelConvOp : AccelConvKernel {
  static constexpr const char* kName = "AccelConv";
  AccelConvOp() : AccelConvKernel(false) {}
};
struct AccelConvEluOp : AccelConvKernel {
  static constexpr const char* kName = "AccelConvElu";
  AccelConvEluOp() : AccelConvKernel(true) {}
};

}  // namespace pimlet::pocket_tts
