#include "tests/support/voice_onnx_file.h"

#include <cstring>

namespace pimlet::test {

std::string pb_varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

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

std::string float_bytes(const std::vector<float>& values) {
  std::string out(values.size() * sizeof(float), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace pimlet::test
