#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pimlet::test {

// Protocol-buffer pieces for hand-made ONNX files.
std::string pb_varint(std::uint64_t value);
std::string pb_key(std::uint64_t field, std::uint32_t wire_type);
std::string pb_uint(std::uint64_t field, std::uint64_t value);        // wire type 0
std::string pb_bytes(std::uint64_t field, std::string_view payload);  // wire type 2

// One initializer as a TensorProto: dims (one packed field or one field per value), data_type,
// name and raw_data, in the order the ONNX tools write them.
struct VoiceTensor {
  std::string name;
  std::vector<std::int64_t> dims;
  std::int32_t data_type = 1;
  std::string raw;
  bool packed_dims = true;
};
std::string onnx_tensor(const VoiceTensor& tensor);

// A ModelProto whose one graph holds these initializers and nothing else.
std::string onnx_model_of(const std::vector<VoiceTensor>& tensors);

// A model that keeps to SmartTurn's contract ("input_features" [1, 80, 800] to "logits" [1, 1]) with a
// loop of `steps` products of the features by an 800 x 800 averaging matrix before the sigmoid of
// their mean: a run long enough to stop part way, from a file that loads at once. With `fail_at_end`
// the answer is read at a row it does not have, so every run fails after its loop.
std::string slow_smart_turn_onnx(int steps, bool fail_at_end = false);

// Raw little-endian float bytes.
std::string float_bytes(const std::vector<float>& values);

}  // namespace pimlet::test
