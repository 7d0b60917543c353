/*
 * Turns the bytes of a TFLite flatbuffer into a ModelSpec and refuses any file that differs from
 * the one YAMNet graph it expects. File and FlatTable read the format with bounds checks.
 * GraphReader::read first collects opcode, tensor, buffer and operator tables, then checks the
 * 47-operator chain and copies constants and quantization parameters into the spec. The checks run
 * in a fixed order: check_layer compares layer 0 with the feature scale that check_front_end
 * stored, and each later layer with the one before it. check_head reads the last layer. Every
 * failed check throws through unsupported_model.
 */
#include "audio/yamnet/model_spec.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/file_map.h"

namespace pimlet::yamnet {
namespace {

// Tensor types and operator codes of the format that the YAMNet graph uses.
constexpr int kFloat32 = 0, kInt32 = 2, kComplex64 = 8, kInt8 = 9;
// Builtin operator codes are compared with the resolved code of each operator in expected_code and
// the checks that follow.
constexpr std::int32_t kConv2d = 3, kDepthwise = 4, kDequantize = 6, kFullyConnected = 9, kLogistic = 14, kMul = 18,
                       kReshape = 22, kPad = 34, kGather = 36, kMean = 40, kStridedSlice = 45, kSplit = 49, kLog = 73,
                       kQuantize = 114, kRfft2d = 131, kComplexAbs = 135;
// 47 operators = 16 front-end operators + 27 convolution layers + 4 head operators (mean, fully
// connected, logistic, dequantize).
constexpr int kOperatorCount = 47;
constexpr int kLayerCount = 27;
constexpr int kFirstLayer = 16;

// Every position is 64-bit, so an offset read from the file cannot wrap.
struct File {
  const std::uint8_t* data;
  std::uint64_t size;

  // Tests pos against size before subtracting, so size - pos cannot wrap and pos + n is never
  // formed.
  void need(std::uint64_t pos, std::uint64_t n) const {
    if (pos > size || n > size - pos) unsupported_model("truncated flatbuffer");
  }
  template <typename T>
  T read(std::uint64_t pos) const {
    need(pos, sizeof(T));
    T v;
    std::memcpy(&v, data + pos, sizeof(T));  // little-endian host
    return v;
  }
};

// A table, or an absent one whose fields all read as absent.
struct FlatTable {
  const File* file = nullptr;
  std::uint64_t table = 0;
  std::uint64_t vtable = 0;
  std::uint16_t vtable_size = 0;
  bool present = false;

  // Offset of field i from the table, or 0 when absent.
  std::uint16_t slot(int i) const {
    // A vtable holds its own size, the table size, then one uint16 per field. Field i sits at
    // vtable + 4 + 2i and is absent past the vtable's end. Example: with vtable_size 8, field 2
    // needs 2*2+4 = 8, which is not below 8, so it reads as absent.
    if (!present || 2u * i + 4 >= vtable_size) return 0;
    return file->read<std::uint16_t>(vtable + 4 + 2u * i);
  }
  template <typename T>
  T scalar(int i, T fallback) const {
    const std::uint16_t s = slot(i);
    return s == 0 ? fallback : file->read<T>(table + s);
  }
  bool has(int i) const { return slot(i) != 0; }
  // Target of a reference field.
  std::optional<std::uint64_t> ref(int i) const {
    const std::uint16_t s = slot(i);
    if (s == 0) return std::nullopt;
    const std::uint64_t at = table + s;
    // A reference field holds an unsigned offset counted from the field's own position, not from
    // the table start.
    return at + file->read<std::uint32_t>(at);
  }
};

FlatTable open_table(const File& f, std::uint64_t t) {
  f.need(t, 4);
  // The table's first int32 is a signed distance back to its vtable. A negative result or a vtable
  // header past the end of the file is refused.
  const std::int64_t v = static_cast<std::int64_t>(t) - f.read<std::int32_t>(t);
  if (v < 0 || static_cast<std::uint64_t>(v) + 4 > f.size) unsupported_model("bad vtable");
  const auto s = f.read<std::uint16_t>(static_cast<std::uint64_t>(v));
  // The vtable must be at least its 4-byte header and a whole number of uint16 slots, and it must
  // fit in the file.
  if (s < 4 || s % 2 != 0 || static_cast<std::uint64_t>(v) + s > f.size) unsupported_model("bad vtable");
  return FlatTable{&f, t, static_cast<std::uint64_t>(v), s, true};
}

struct Span {
  std::uint64_t pos = 0;
  std::uint64_t count = 0;
};

Span vector_at(const File& f, std::uint64_t target, std::uint64_t element_size) {
  const auto count = f.read<std::uint32_t>(target);
  const std::uint64_t start = target + 4;
  // The count was read from target, so target + 4 <= size and f.size - start cannot wrap. count is
  // at most 2^32 and element_size is small, so the 64-bit product cannot overflow.
  if (count * element_size > f.size - start) unsupported_model("bad vector");
  return {start, count};
}

// An absent vector field reads as empty.
Span vector_field(const FlatTable& t, int i, std::uint64_t element_size) {
  const auto target = t.ref(i);
  return target ? vector_at(*t.file, *target, element_size) : Span{};
}

std::vector<FlatTable> table_vector(const FlatTable& t, int i, bool required) {
  const auto target = t.ref(i);
  if (!target) {
    if (required) unsupported_model("missing table");
    return {};
  }
  const Span v = vector_at(*t.file, *target, 4);
  std::vector<FlatTable> out;
  // v.count is already bounded by the file size, so the reserve cannot grow past what the file
  // could hold.
  out.reserve(v.count);
  for (std::uint64_t k = 0; k < v.count; ++k) {
    const std::uint64_t at = v.pos + 4 * k;
    // Each element is an offset relative to its own slot, 4 bytes apart, and points to a table
    // that open_table checks.
    out.push_back(open_table(*t.file, at + t.file->read<std::uint32_t>(at)));
  }
  return out;
}

template <typename T>
std::vector<T> read_vector(const FlatTable& t, int i) {
  const Span v = vector_field(t, i, sizeof(T));
  std::vector<T> out(v.count);
  // memcpy avoids any alignment assumption about the vector's position in the file.
  if (v.count != 0) std::memcpy(out.data(), t.file->data + v.pos, v.count * sizeof(T));
  return out;
}

struct TensorSpec {
  std::vector<std::int32_t> shape;
  int type = 0;
  std::uint64_t data_pos = 0;
  std::uint64_t data_len = 0;
  std::vector<float> scales;
  std::vector<std::int64_t> zero_points;
  std::int32_t quantized_dimension = 0;
};

struct OperatorSpec {
  std::int32_t code = 0;
  std::vector<std::int32_t> inputs, outputs;
  FlatTable options;  // present == false when absent
};

struct Quant {
  float scale;
  std::int32_t zero_point;
};

float per_tensor_scale(const TensorSpec& t) {
  if (t.scales.size() != 1 || t.zero_points.size() != 1 || !(t.scales[0] > 0) || !std::isfinite(t.scales[0]))
    unsupported_model("per-tensor quantization");
  return t.scales[0];
}

// Per-tensor quantization with an int8 zero point.
Quant per_tensor(const TensorSpec& t) {
  // Must hold exactly one scale and one zero point, and the scale must be finite and positive.
  const float scale = per_tensor_scale(t);
  const std::int64_t zp = t.zero_points[0];
  if (zp < -128 || zp > 127) unsupported_model("zero point");
  return {scale, static_cast<std::int32_t>(zp)};
}

bool shape_is(const TensorSpec& t, std::initializer_list<std::int32_t> shape) {
  return t.shape.size() == shape.size() && std::equal(shape.begin(), shape.end(), t.shape.begin());
}

class GraphReader {
 public:
  explicit GraphReader(std::span<const std::uint8_t> bytes) : file_{bytes.data(), bytes.size()} {}

  ModelSpec read() {
    read_tables();
    check_graph();
    ModelSpec spec;
    check_front_end(spec);
    for (int i = 0; i < kLayerCount; ++i) spec.layers.push_back(check_layer(spec, i));
    check_head(spec);
    return spec;
  }

 private:
  void read_tables() {
    const FlatTable root = open_table(file_, file_.read<std::uint32_t>(0));
    for (const FlatTable& oc : table_vector(root, 1, true)) {
      // Field 0 is an int8 and field 3 an int32. An absent field reads 0, so taking the larger
      // finds a code stored in either one.
      const std::int32_t deprecated = oc.scalar<std::int8_t>(0, 0);
      const std::int32_t builtin = oc.scalar<std::int32_t>(3, 0);
      codes_.push_back(std::max(deprecated, builtin));
    }
    const std::vector<FlatTable> buffers = table_vector(root, 4, true);
    const std::vector<FlatTable> subgraphs = table_vector(root, 2, true);
    // Only one subgraph is accepted. Operator and tensor indices below all refer to it.
    if (subgraphs.size() != 1) unsupported_model("one subgraph");
    const FlatTable& graph = subgraphs[0];

    for (const FlatTable& t : table_vector(graph, 0, true)) {
      TensorSpec ts;
      ts.shape = read_vector<std::int32_t>(t, 0);
      ts.type = t.scalar<std::int8_t>(1, 0);
      const auto buffer = t.scalar<std::uint32_t>(2, 0);
      if (buffer >= buffers.size()) unsupported_model("buffer index");
      const FlatTable& b = buffers[buffer];
      const Span data = vector_field(b, 0, 1);
      ts.data_pos = data.pos;
      ts.data_len = data.count;
      // When the inline data vector is empty and field 1 is set, the tensor's bytes are taken as
      // an absolute offset and size inside the file, range-checked before use.
      if (data.count == 0 && b.has(1)) {
        const auto offset = b.scalar<std::uint64_t>(1, 0);
        const auto size = b.scalar<std::uint64_t>(2, 0);
        if (offset > file_.size || size > file_.size - offset) unsupported_model("buffer range");
        ts.data_pos = offset;
        ts.data_len = size;
      }
      if (const auto q = t.ref(4)) {
        const FlatTable qt = open_table(file_, *q);
        ts.scales = read_vector<float>(qt, 2);
        ts.zero_points = read_vector<std::int64_t>(qt, 3);
        // Field 6 names the axis that carries per-channel scales. It defaults to 0.
        ts.quantized_dimension = qt.scalar<std::int32_t>(6, 0);
      }
      tensors_.push_back(std::move(ts));
    }
    graph_inputs_ = read_vector<std::int32_t>(graph, 1);
    graph_outputs_ = read_vector<std::int32_t>(graph, 2);

    const auto tensor_count = static_cast<std::int64_t>(tensors_.size());
    for (const FlatTable& o : table_vector(graph, 3, true)) {
      OperatorSpec op;
      const auto opcode = o.scalar<std::uint32_t>(0, 0);
      if (opcode >= codes_.size()) unsupported_model("opcode index");
      op.code = codes_[opcode];
      op.inputs = read_vector<std::int32_t>(o, 1);
      op.outputs = read_vector<std::int32_t>(o, 2);
      // -1 marks an omitted optional input. Outputs must all be real tensor indices.
      for (const std::int32_t i : op.inputs)
        if (i < -1 || i >= tensor_count) unsupported_model("tensor index");
      for (const std::int32_t i : op.outputs)
        if (i < 0 || i >= tensor_count) unsupported_model("tensor index");
      if (const auto opt = o.ref(4)) op.options = open_table(file_, *opt);
      ops_.push_back(std::move(op));
    }
  }

  static std::int32_t expected_code(int i) {
    static constexpr std::array<std::int32_t, 16> front = {
        kStridedSlice, kReshape,    kGather,         kReshape, kMul,     kPad,      kReshape, kRfft2d,
        kReshape,      kComplexAbs, kFullyConnected, kLog,     kReshape, kQuantize, kReshape, kSplit};
    if (i < kFirstLayer) return front[i];
    // Layer operators alternate, starting with a convolution. Example: i = 16 (the stem) gives
    // CONV_2D, i = 17 gives DEPTHWISE, i = 42 gives CONV_2D, and i = 43 falls through to head[0],
    // MEAN.
    if (i < kFirstLayer + kLayerCount) return (i - kFirstLayer) % 2 == 1 ? kDepthwise : kConv2d;
    static constexpr std::array<std::int32_t, 4> head = {kMean, kFullyConnected, kLogistic, kDequantize};
    return head[i - kFirstLayer - kLayerCount];
  }

  void check_graph() {
    if (ops_.size() != kOperatorCount) unsupported_model("operator count");
    for (int i = 0; i < kOperatorCount; ++i)
      if (ops_[i].code != expected_code(i) || ops_[i].outputs.empty()) unsupported_model("operator sequence");
    if (graph_inputs_.size() != 1 || graph_outputs_.size() != 1 || ops_[0].inputs.empty() ||
        graph_inputs_[0] != ops_[0].inputs[0] || graph_outputs_[0] != ops_[46].outputs[0])
      unsupported_model("graph inputs/outputs");
    for (int i = 1; i < kOperatorCount; ++i) {
      // SPLIT takes its axis as input 0 and its data as input 1. Every other operator carries its
      // data in input 0, which must be the previous operator's first output.
      const std::size_t data = ops_[i].code == kSplit ? 1 : 0;
      if (ops_[i].inputs.size() <= data || ops_[i].inputs[data] != ops_[i - 1].outputs[0])
        unsupported_model("graph chain");
    }
  }

  const TensorSpec& input(int op, std::size_t k) const {
    const auto& in = ops_[op].inputs;
    // Refuses an omitted input (-1) as well as a missing slot. read_tables has already checked
    // every other index against the tensor count.
    if (k >= in.size() || in[k] < 0) unsupported_model("operator input");
    return tensors_[in[k]];
  }
  const TensorSpec& output(int op) const { return tensors_[ops_[op].outputs[0]]; }

  std::span<const std::uint8_t> bytes(const TensorSpec& t, std::uint64_t expected) const {
    // Requires the exact byte count. data_pos and data_len were bounds-checked when the buffer was
    // read, so the returned span lies inside the file.
    if (t.data_len != expected) unsupported_model("constant size");
    return {file_.data + t.data_pos, t.data_len};
  }
  std::vector<std::int32_t> int32s(const TensorSpec& t, std::uint64_t n) const {
    const auto b = bytes(t, 4 * n);
    std::vector<std::int32_t> v(n);
    if (n != 0) std::memcpy(v.data(), b.data(), 4 * n);
    return v;
  }
  std::vector<float> floats(const TensorSpec& t, std::uint64_t n) const {
    const auto b = bytes(t, 4 * n);
    std::vector<float> v(n);
    if (n != 0) std::memcpy(v.data(), b.data(), 4 * n);
    return v;
  }
  // Fused activation of MUL and FULLY_CONNECTED options, NONE when the table is absent.
  static std::int32_t fused(const OperatorSpec& op) { return op.options.scalar<std::int8_t>(0, 0); }

  void check_front_end(ModelSpec& spec) {
    const TensorSpec& wave = input(0, 0);
    if (wave.type != kFloat32 || !shape_is(wave, {15600})) unsupported_model("waveform input");
    // The STRIDED_SLICE must be begin 0, end 15600, stride 1, so it passes the waveform through
    // unchanged.
    const std::int32_t slice[3] = {0, 15600, 1};
    for (int k = 0; k < 3; ++k) {
      const TensorSpec& c = input(0, k + 1);
      const auto v = int32s(c, 1);
      if (c.type != kInt32 || v[0] != slice[k]) unsupported_model("identity slice");
    }

    if (!shape_is(output(1), {195, 80})) unsupported_model("framing reshape");
    const auto rows = int32s(input(2, 1), 480);
    // The 15600 samples are viewed as 195 rows of 80. Frame r gathers rows 2r..2r+4, giving 400
    // samples with a 160-sample hop. Example: frame 1 takes rows 2..6, which are samples 160..559.
    for (int r = 0; r < 96; ++r)
      for (int j = 0; j < 5; ++j)
        if (rows[5 * r + j] != 2 * r + j) unsupported_model("frame gather");
    // Field 0 of the gather options is the axis. An absent table means axis 0.
    if (ops_[2].options.present && ops_[2].options.scalar<std::int32_t>(0, 0) != 0) unsupported_model("gather axis");
    if (!shape_is(output(3), {96, 400})) unsupported_model("framing reshape");

    const TensorSpec& window = input(4, 1);
    if (!shape_is(window, {400}) || window.type != kFloat32 || fused(ops_[4]) != 0) unsupported_model("window");
    spec.window = floats(window, 400);

    const auto pads = int32s(input(5, 1), 4);
    // Pads only the end of the last dimension, by 112, so each 400-sample frame becomes 512 long.
    if (pads != std::vector<std::int32_t>{0, 0, 0, 112} || !shape_is(output(5), {96, 512}))
      unsupported_model("fft padding");
    const auto fft = int32s(input(7, 1), 2);
    // A 512-point real FFT yields 257 bins (0 through 256), which the next reshape gives per
    // frame.
    if (fft != std::vector<std::int32_t>{1, 512} || output(7).type != kComplex64) unsupported_model("rfft");
    if (!shape_is(output(8), {96, 257})) unsupported_model("rfft");
    if (output(9).type != kFloat32) unsupported_model("rfft");

    const TensorSpec& mel = input(10, 1);
    const TensorSpec& mel_bias = input(10, 2);
    if (!shape_is(mel, {64, 257}) || !shape_is(mel_bias, {64}) || mel.type != kFloat32 ||
        !shape_is(output(10), {96, 64}))
      unsupported_model("mel matrix");
    if (fused(ops_[10]) != 0) unsupported_model("mel activation");
    const auto weights = floats(mel, 64 * 257);
    spec.mel_bias = floats(mel_bias, 64);
    for (const float w : weights)
      if (w != 0.0f && !(w > 7.888609e-31f && std::isfinite(w))) unsupported_model("mel weight range");
    for (const float b : spec.mel_bias)
      if (!(b > 0.0f) || !std::isfinite(b)) unsupported_model("mel bias");
    constexpr std::size_t mel_bytes = 64 * 257 * sizeof(float);
    // aligned_alloc needs a size that is a multiple of the alignment. 64 x 257 x 4 = 65792 bytes
    // is already 2056 x 32, so the rounding leaves it unchanged.
    spec.mel_weights.reset(static_cast<float*>(std::aligned_alloc(32, (mel_bytes + 31) / 32 * 32)));
    if (!spec.mel_weights) throw std::bad_alloc();
    std::memcpy(spec.mel_weights.get(), weights.data(), mel_bytes);

    // Operator 13 quantizes the log-mel patch to int8. Its scale and zero point become the feature
    // quantization that the stem layer must match.
    const TensorSpec& patch = output(13);
    if (patch.type != kInt8) unsupported_model("feature patch");
    const Quant fq = per_tensor(patch);
    spec.feature_scale = fq.scale;
    spec.feature_zero_point = fq.zero_point;
    if (!shape_is(output(14), {1, 96, 64, 1})) unsupported_model("feature patch");
    const TensorSpec& split = output(15);
    if (!shape_is(split, {1, 96, 64, 1})) unsupported_model("feature patch");
    const auto axis = int32s(input(15, 0), 1);
    // SPLIT option field 0 is the number of splits. It must be 1 along axis 0, so the split passes
    // the patch through.
    if (axis[0] != 0 || ops_[15].options.scalar<std::int32_t>(0, 0) != 1) unsupported_model("split");
    if (split.scales.size() != 1 || split.zero_points.size() != 1 || split.scales[0] != fq.scale ||
        split.zero_points[0] != fq.zero_point)
      unsupported_model("split quantization");
  }

  LayerSpec check_layer(const ModelSpec& spec, int index) {
    const int op_index = kFirstLayer + index;
    const OperatorSpec& op = ops_[op_index];
    const bool depthwise = op.code == kDepthwise;
    const TensorSpec& data = input(op_index, 0);
    const TensorSpec& filter = input(op_index, 1);
    const TensorSpec& bias = input(op_index, 2);
    const TensorSpec& out = output(op_index);

    if (data.type != kInt8 || out.type != kInt8 || filter.type != kInt8 || bias.type != kInt32 ||
        data.shape.size() != 4 || out.shape.size() != 4 || filter.shape.size() != 4)
      unsupported_model("conv types");
    const FlatTable& o = op.options;
    // Option field 0 is the padding mode, and 0 is SAME.
    if (!o.present || o.scalar<std::int8_t>(0, 0) != 0) unsupported_model("SAME padding");
    const std::int32_t stride = o.scalar<std::int32_t>(1, 0);
    if (stride != o.scalar<std::int32_t>(2, 0) || (stride != 1 && stride != 2)) unsupported_model("stride");
    // Depthwise options carry an extra depth-multiplier field at 3, which shifts the activation
    // and dilation fields up by one. Only NONE (0) and RELU6 (3) are accepted.
    const std::int32_t activation = o.scalar<std::int8_t>(depthwise ? 4 : 3, 0);
    if (activation != 0 && activation != 3) unsupported_model("activation");
    const int dilation_w = depthwise ? 5 : 4;
    if (o.scalar<std::int32_t>(dilation_w, 1) != 1 || o.scalar<std::int32_t>(dilation_w + 1, 1) != 1)
      unsupported_model("dilation");

    const std::int64_t ih = data.shape[1], iw = data.shape[2], ic = data.shape[3];
    const std::int64_t oh = out.shape[1], ow = out.shape[2], oc = out.shape[3];
    // Dimensions below 1 can match no layer; refusing them here keeps the size arithmetic positive.
    if (ih < 1 || iw < 1 || ic < 1 || oh < 1 || ow < 1 || oc < 1 || oh != (ih + stride - 1) / stride ||
        ow != (iw + stride - 1) / stride)
      unsupported_model("output size");

    std::int64_t kh = 0, kw = 0;
    if (!depthwise) {
      if (filter.shape[0] != oc || filter.shape[3] != ic || filter.quantized_dimension != 0)
        unsupported_model("conv shape");
      kh = filter.shape[1];
      kw = filter.shape[2];
      const bool stem = op_index == kFirstLayer;
      // Only layer 0 may be a 3 x 3 convolution, and only on one input channel. Every other
      // CONV_2D must be a stride-1 1 x 1 pointwise layer.
      const bool ok = stem ? (kh == 3 && kw == 3 && ic == 1) : (kh == 1 && kw == 1 && stride == 1);
      if (!ok) unsupported_model("conv kernel");
    } else {
      if (o.scalar<std::int32_t>(3, 1) != 1 || !shape_is(filter, {1, 3, 3, static_cast<std::int32_t>(ic)}) ||
          oc != ic || filter.quantized_dimension != 3)
        unsupported_model("depthwise shape");
      kh = kw = 3;
    }
    for (const auto [in, outn, k] : {std::array<std::int64_t, 3>{ih, oh, kh}, {iw, ow, kw}}) {
      // Total padding needed along one axis. Example: in 96, stride 2, k 3 gives 2*47 + 3 - 96 =
      // 1. Stride 1 gives 95 + 3 - 96 = 2. More than 2, or any padding for a 1 x 1 kernel, is
      // refused.
      const std::int64_t need = stride * (outn - 1) + k - in;
      if (need > 0 && (need > 2 || k == 1)) unsupported_model("padding");
    }
    // Output channels must be a multiple of 16, and pointwise inputs must be even, to match the
    // packed weight layouts of the kernels.
    if (oc % 16 != 0 || (!depthwise && index > 0 && ic % 2 != 0)) unsupported_model("channel multiple");

    // Filter byte counts: 9 x 1 x oc for the stem, oc x ic for a pointwise layer, and 9 x ic for a
    // depthwise layer.
    const auto filter_len = static_cast<std::uint64_t>(kh * kw) * static_cast<std::uint64_t>(depthwise ? 1 : oc) *
                            static_cast<std::uint64_t>(ic);
    const auto w = bytes(filter, filter_len);
    const auto b = int32s(bias, static_cast<std::uint64_t>(oc));
    if (filter.scales.size() != static_cast<std::uint64_t>(oc) ||
        filter.zero_points.size() != static_cast<std::uint64_t>(oc))
      unsupported_model("per-channel weights");
    for (std::int64_t c = 0; c < oc; ++c)
      if (filter.zero_points[c] != 0 || !(filter.scales[c] > 0) || !std::isfinite(filter.scales[c]))
        unsupported_model("symmetric weights");
    for (const std::uint8_t v : w)
      if (v == 0x80) unsupported_model("weight range");

    const Quant in_q = per_tensor(data);
    const Quant out_q = per_tensor(out);
    if (index == 0) {
      // The stem's input must use the feature patch's quantization and the 96 x 64 patch size.
      if (in_q.scale != spec.feature_scale || in_q.zero_point != spec.feature_zero_point || ih != 96 || iw != 64)
        unsupported_model("stem input");
    } else {
      const LayerSpec& prev = spec.layers.back();
      // Each layer must consume exactly the previous layer's output scale, zero point and
      // dimensions.
      if (in_q.scale != prev.output_scale || in_q.zero_point != prev.output_zero_point ||
          static_cast<std::uint64_t>(ih) != prev.output_height || static_cast<std::uint64_t>(iw) != prev.output_width ||
          static_cast<std::uint64_t>(ic) != prev.output_channels)
        unsupported_model("conv chain");
    }

    LayerSpec layer;
    layer.weights.resize(w.size());
    std::memcpy(layer.weights.data(), w.data(), w.size());
    layer.bias = b;
    layer.weight_scales = filter.scales;
    layer.input_scale = in_q.scale;
    layer.output_scale = out_q.scale;
    layer.input_zero_point = in_q.zero_point;
    layer.output_zero_point = out_q.zero_point;
    layer.activation = activation;
    layer.stride = static_cast<std::uint64_t>(stride);
    layer.input_height = ih;
    layer.input_width = iw;
    layer.input_channels = ic;
    layer.output_height = oh;
    layer.output_width = ow;
    layer.output_channels = oc;
    layer.depthwise = depthwise;
    return layer;
  }

  void check_head(ModelSpec& spec) {
    const LayerSpec& last = spec.layers.back();
    const auto f = static_cast<std::int32_t>(last.output_channels);
    constexpr int mean = kFirstLayer + kLayerCount;
    // The mean must reduce at most 1024 pixels of the last layer to a 1 x 1 x 1 x F tensor.
    if (last.output_height * last.output_width > 1024 || !shape_is(output(mean), {1, 1, 1, f}))
      unsupported_model("mean shape");
    const auto axes = int32s(input(mean, 1), 2);
    // Option field 0 is keep_dims, which must be true. The reduction must run over axes 1 and 2,
    // height and width.
    if (axes != std::vector<std::int32_t>{1, 2} || !ops_[mean].options.scalar<bool>(0, false))
      unsupported_model("mean axes");
    const Quant mean_out = per_tensor(output(mean));
    spec.mean_input_scale = last.output_scale;
    spec.mean_input_zero_point = last.output_zero_point;
    spec.mean_output_scale = mean_out.scale;
    spec.mean_output_zero_point = mean_out.zero_point;

    constexpr int fc = mean + 1;
    const auto& fc_in = ops_[fc].inputs;
    if (fc_in.size() < 2 || fc_in[1] < 0) unsupported_model("classifier shape");
    const TensorSpec& weights = tensors_[fc_in[1]];
    const TensorSpec& bias = input(fc, 2);
    const TensorSpec& logits = output(fc);
    if (weights.type != kInt8 || !shape_is(weights, {kClasses, f}) || bias.type != kInt32 ||
        !shape_is(logits, {1, kClasses}))
      unsupported_model("classifier shape");
    if (fused(ops_[fc]) != 0) unsupported_model("classifier activation");
    // Recheck the raw byte count of the weights, which are read straight from file_ rather than
    // through bytes().
    if (weights.data_len != static_cast<std::uint64_t>(kClasses) * f) unsupported_model("classifier shape");
    spec.classifier_bias = int32s(bias, kClasses);
    const std::uint8_t* w = file_.data + weights.data_pos;
    for (std::uint64_t i = 0; i < weights.data_len; ++i)
      if (w[i] == 0x80) unsupported_model("weight range");
    const float weight_scale = per_tensor_scale(weights);
    if (weights.zero_points[0] != 0) unsupported_model("symmetric classifier");
    spec.classifier_weights.resize(weights.data_len);
    std::memcpy(spec.classifier_weights.data(), w, weights.data_len);
    const Quant logit_q = per_tensor(logits);
    spec.classifier_input_scale = mean_out.scale;
    spec.classifier_input_zero_point = mean_out.zero_point;
    spec.classifier_weight_scale = weight_scale;
    spec.classifier_output_scale = logit_q.scale;
    spec.classifier_output_zero_point = logit_q.zero_point;
    // The logistic reads the classifier's output directly, so its input quantization is the
    // logits' quantization.
    spec.logistic_input_scale = logit_q.scale;
    spec.logistic_input_zero_point = logit_q.zero_point;

    const Quant logistic_q = per_tensor(output(fc + 1));
    spec.logistic_output_scale = logistic_q.scale;
    spec.logistic_output_zero_point = logistic_q.zero_point;

    const TensorSpec& scores = output(fc + 2);
    // The final DEQUANTIZE must produce 521 float scores.
    if (scores.type != kFloat32 || !shape_is(scores, {1, kClasses})) unsupported_model("scores");
  }

  File file_;
  std::vector<std::int32_t> codes_;
  std::vector<TensorSpec> tensors_;
  std::vector<OperatorSpec> ops_;
  std::vector<std::int32_t> graph_inputs_, graph_outputs_;
};

}  // namespace

void unsupported_model(std::string_view check) {
  throw std::runtime_error("unsupported YAMNet model: " + std::string(check));
}

std::pair<float, float> activation_range(std::int32_t activation, float scale, std::int32_t zero_point) {
  // Without RELU6 the bounds are the full int8 range shifted by the zero point.
  if (activation != 3) return {-128.0f - zero_point, 127.0f - zero_point};
  const auto bound = [&](float real) {
    const float q = static_cast<float>(zero_point) + real / scale;
    // Quantizes the real value, clamps it to int8, rounds it, then shifts it by the zero point.
    // Example: scale 6/255 and zero point -128 give bound(0) = 0 and bound(6) = -128 + 255 + 128 =
    // 255.
    return std::nearbyint(std::min(127.0f, std::max(-128.0f, q))) - static_cast<float>(zero_point);
  };
  return {bound(0.0f), bound(6.0f)};
}

ModelSpec parse_model_spec(std::span<const std::uint8_t> file) {
  // At least 9 bytes are needed to hold the root offset at 0 and the 4-byte file identifier at
  // offset 4.
  if (file.size() < 9 || file.size() > kMaxModelBytes) unsupported_model("model size");
  // Offset 4 must hold the file identifier "TFL3".
  if (std::memcmp(file.data() + 4, "TFL3", 4) != 0) unsupported_model("not a TFLite flatbuffer");
  return GraphReader(file).read();
}

ModelSpec load_model_spec(const char* path) {
  if (path == nullptr || path[0] == '\0') throw std::invalid_argument("missing YAMNet model");
  // Mapped rather than read: a pipe or a device is refused instead of blocking the loader.
  auto mapped = platform::MappedFile::open_regular(path);
  if (!mapped) throw std::runtime_error("cannot open YAMNet model");
  return parse_model_spec({mapped->data(), mapped->size()});
}

}  // namespace pimlet::yamnet
