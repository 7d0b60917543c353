#pragma once

// A small in-memory form of the parts of a TFLite file that the sound-event reader reads, written
// with the FlatBuffers builder by field number (no schema), and a generator of valid int8 YAMNet-shaped
// graphs with seeded random weights. Tests change one field of a valid model to make a refusal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pimlet::test {

struct TfQuant {
  std::vector<float> scale;
  std::vector<std::int64_t> zero_point;
  std::optional<std::int32_t> quantized_dimension;
};

struct TfTensor {
  std::vector<std::int32_t> shape;
  std::int8_t type = 0;
  std::uint32_t buffer = 0;
  std::optional<TfQuant> quant;
};

struct TfBuffer {
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> offset, size;
};

// One scalar field of an option table: field number, width in bytes (1, 4 or 8) and value.
struct TfOption {
  int field;
  int bytes;
  std::int64_t value;
};

struct TfOperator {
  std::uint32_t opcode_index = 0;
  std::vector<std::int32_t> inputs, outputs;
  std::optional<std::vector<TfOption>> options;
};

struct TfOpcode {
  std::int8_t deprecated = 0;
  std::optional<std::int32_t> builtin;
};

struct TfModel {
  std::vector<TfOpcode> opcodes;
  std::vector<TfBuffer> buffers;
  std::vector<TfTensor> tensors;
  std::vector<std::int32_t> inputs, outputs;
  std::vector<TfOperator> operators;
  int subgraph_count = 1;

  TfTensor& input_of(int op, int k) { return tensors[operators[op].inputs[k]]; }
  TfTensor& output_of(int op) { return tensors[operators[op].outputs[0]]; }
  TfBuffer& data_of(TfTensor& t) { return buffers[t.buffer]; }
  // Sets an option field of an operator, adding it or the table when absent.
  void set_option(int op, int field, int bytes, std::int64_t value);
};

// The bytes of a TFLite file ("TFL3") holding the model.
std::vector<std::uint8_t> serialize(const TfModel& model);

// Channel widths of the stem and the 13 pointwise layers.
using SoundModelWidths = std::vector<std::uint32_t>;
// 16 and 32 channels: quick to run.
SoundModelWidths small_sound_widths();
// The published network's widths, 32 up to 1,024.
SoundModelWidths full_sound_widths();

// A valid 47-operator model: the framing front end, a 3 x 3 stem and 13 depthwise/pointwise pairs with
// the strides of the published network, mean, classifier, logistic and dequantize.
TfModel sound_test_model(const SoundModelWidths& widths, std::uint32_t seed);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace pimlet::test
