/*
 * Hand-encodes protocol-buffer bytes to build ONNX files for tests: varint and key helpers make
 * each field, onnx_tensor and onnx_model_of wrap initializers into a bare graph, and
 * slow_smart_turn_onnx assembles a full graph with a Loop subgraph. Every message is built inside
 * out, each nested message encoded first and then wrapped as a length-prefixed bytes field.
 */
#include "tests/support/voice_onnx_file.h"

#include <cstring>

namespace pimlet::test {

std::string pb_varint(std::uint64_t value) {
  std::string out;
  // Seven bits per byte, low bits first, high bit set while more follow: 300 gives 0xAC then 0x02;
  // the do-while writes a single zero byte for 0.
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// The key is the field number shifted left three bits with the wire type below it: field 2 with
// wire type 2 gives 18.
std::string pb_key(std::uint64_t field, std::uint32_t wire_type) { return pb_varint(field << 3 | wire_type); }

std::string pb_uint(std::uint64_t field, std::uint64_t value) { return pb_key(field, 0) + pb_varint(value); }

std::string pb_bytes(std::uint64_t field, std::string_view payload) {
  return pb_key(field, 2) + pb_varint(payload.size()) + std::string(payload);
}

std::string onnx_tensor(const VoiceTensor& tensor) {
  std::string out;
  if (tensor.packed_dims) {
    std::string packed;
    for (std::int64_t d : tensor.dims) packed += pb_varint(static_cast<std::uint64_t>(d));
    // In the packed form a scalar gets no dims field at all rather than an empty one.
    if (!tensor.dims.empty()) out += pb_bytes(1, packed);
  } else {
    for (std::int64_t d : tensor.dims) out += pb_uint(1, static_cast<std::uint64_t>(d));
  }
  out += pb_uint(2, static_cast<std::uint64_t>(tensor.data_type));
  out += pb_bytes(8, tensor.name);
  out += pb_bytes(9, tensor.raw);
  return out;
}

std::string onnx_model_of(const std::vector<VoiceTensor>& tensors) {
  std::string graph = pb_bytes(2, "graph");
  for (const auto& t : tensors) graph += pb_bytes(5, onnx_tensor(t));
  return pb_uint(1, 8) + pb_bytes(7, graph);
}

namespace {

std::string node(const char* op, const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& attributes = {}) {
  std::string out;
  for (const auto& in : inputs) out += pb_bytes(1, in);
  // The output name doubles as the node name.
  return out + pb_bytes(2, output) + pb_bytes(3, output) + pb_bytes(4, op) + attributes;
}

// A ValueInfoProto of a tensor with fixed dimensions (none: a scalar).
std::string tensor_value(const std::string& name, std::int32_t type, const std::vector<std::int64_t>& dims) {
  std::string shape;
  // Each dimension becomes its own nested message with a fixed value; no dims leaves the shape
  // empty, which reads as a scalar.
  for (std::int64_t d : dims) shape += pb_bytes(1, pb_uint(1, static_cast<std::uint64_t>(d)));
  const std::string tensor = pb_uint(1, static_cast<std::uint64_t>(type)) + pb_bytes(2, shape);
  return pb_bytes(1, name) + pb_bytes(2, pb_bytes(1, tensor));
}

std::string int64_bytes(const std::vector<std::int64_t>& values) {
  std::string out(values.size() * sizeof(std::int64_t), '\0');
  // Skips memcpy on empty input, where data() may be null.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

std::string slow_smart_turn_onnx(int steps, bool fail_at_end) {
  constexpr std::int32_t kFloat = 1, kInt64 = 7, kBool = 9;
  // Every entry is 1/800, so one product turns each 800-wide row of the features into its mean
  // repeated, and later products leave it unchanged.
  const VoiceTensor mix{"mix", {800, 800}, kFloat, float_bytes(std::vector<float>(800 * 800, 1.0f / 800.0f))};
  const VoiceTensor trips{"trips", {}, kInt64, int64_bytes({steps})};
  const VoiceTensor shape{"shape", {2}, kInt64, int64_bytes({1, 1})};
  // After the reshape the graph has one row, so index 5 is out of range while 0 is not.
  const VoiceTensor row{"row", {1}, kInt64, int64_bytes({fail_at_end ? 5 : 0})};

  // The loop body: one product a step, the outer "mix" read from the enclosing graph.
  std::string body = pb_bytes(1, node("Identity", {"keep_going"}, "still_going"));
  body += pb_bytes(1, node("MatMul", {"frames", "mix"}, "mixed"));
  body += pb_bytes(2, "step");
  body += pb_bytes(11, tensor_value("iteration", kInt64, {}));
  body += pb_bytes(11, tensor_value("keep_going", kBool, {}));
  body += pb_bytes(11, tensor_value("frames", kFloat, {1, 80, 800}));
  body += pb_bytes(12, tensor_value("still_going", kBool, {}));
  body += pb_bytes(12, tensor_value("mixed", kFloat, {1, 80, 800}));
  const std::string body_attribute = pb_bytes(1, "body") + pb_bytes(6, body) + pb_uint(20, 5);  // GRAPH

  // Loop inputs: the trip count, an empty name for no condition, and the features as the one
  // carried value.
  std::string graph = pb_bytes(1, node("Loop", {"trips", "", "input_features"}, "looped", pb_bytes(5, body_attribute)));
  graph += pb_bytes(1, node("ReduceMean", {"looped"}, "mean"));  // every axis, kept: [1, 1, 1]
  graph += pb_bytes(1, node("Reshape", {"mean", "shape"}, "mean_2d"));
  graph += pb_bytes(1, node("Gather", {"mean_2d", "row"}, "answer"));  // a bad row fails only when run
  graph += pb_bytes(1, node("Sigmoid", {"answer"}, "logits"));
  graph += pb_bytes(2, "slow_smart_turn");
  graph += pb_bytes(5, onnx_tensor(mix)) + pb_bytes(5, onnx_tensor(trips)) + pb_bytes(5, onnx_tensor(shape)) +
           pb_bytes(5, onnx_tensor(row));
  graph += pb_bytes(11, tensor_value("input_features", kFloat, {1, 80, 800}));
  graph += pb_bytes(12, tensor_value("logits", kFloat, {1, 1}));
  return pb_uint(1, 8) + pb_bytes(8, pb_uint(2, 17)) + pb_bytes(7, graph);
}

std::string float_bytes(const std::vector<float>& values) {
  std::string out(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace pimlet::test
