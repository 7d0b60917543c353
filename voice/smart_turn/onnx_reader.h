#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pimlet {

// One weight of an ONNX graph. `raw` points into the file's bytes, which must outlive the record.
struct OnnxInitializer {
  std::vector<std::int64_t> dims;
  std::int32_t data_type = 0;  // 1 float, 10 float16; 0 when absent
  std::string name;
  const unsigned char* raw = nullptr;
  std::size_t raw_size = 0;
};

// Reads the graph initializers out of an ONNX file's protocol-buffer bytes without an ONNX library,
// just deep enough for the weights: model -> graph -> tensor. Every other field is skipped. The
// bytes are untrusted: every length is checked against what remains.
class OnnxReader {
 public:
  using Table = std::map<std::string, OnnxInitializer>;

  // Throws runtime_error "Invalid SmartTurn model varint", "Truncated SmartTurn model" or
  // "Unsupported SmartTurn model encoding" at the first malformed byte.
  static Table read_initializers(const unsigned char* data, std::size_t size);

  // One varint at pos, which moves past it; never reads at or past end.
  static std::uint64_t next_varint(const unsigned char*& pos, const unsigned char* end);
};

}  // namespace pimlet
