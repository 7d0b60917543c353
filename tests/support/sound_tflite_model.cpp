/*
 * Builds small TensorFlow Lite models in memory and writes them out as flatbuffers for sound
 * tests. sound_test_model uses a Builder to lay out a float waveform front end, a quantized int8
 * convolution stack with the fourteen given widths, and a 521-wide output. Weights and biases are
 * filled from a seeded generator. serialize then turns the TfModel structs into schema tables
 * bottom-up, finishing children before their parents as flatbuffers requires, and write_bytes puts
 * the result on disk.
 */
#include "tests/support/sound_tflite_model.h"

#include <flatbuffers/flatbuffers.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace pimlet::test {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Table;
using flatbuffers::voffset_t;

// Vtable slot of a table field: field n sits at byte offset 4 + 2n, after the vtable's two size
// entries. For example, field 3 is slot 10.
constexpr voffset_t slot(int field) { return static_cast<voffset_t>(4 + 2 * field); }

template <typename T>
Offset<flatbuffers::Vector<T>> vec(FlatBufferBuilder& b, const std::vector<T>& v) {
  return b.CreateVector(v);
}

// Options are written as a generic table, with each field's width choosing int8 or int32 storage;
// any width other than 1 or 4 is stored as int64.
Offset<Table> write_options(FlatBufferBuilder& b, const std::vector<TfOption>& fields) {
  const auto start = b.StartTable();
  for (const TfOption& f : fields) {
    if (f.bytes == 1)
      b.AddElement<std::int8_t>(slot(f.field), static_cast<std::int8_t>(f.value), 0);
    else if (f.bytes == 4)
      b.AddElement<std::int32_t>(slot(f.field), static_cast<std::int32_t>(f.value), 0);
    else
      b.AddElement<std::int64_t>(slot(f.field), f.value, 0);
  }
  return Offset<Table>(b.EndTable(start));
}

}  // namespace

// op must index an existing operator. A field that is already present is replaced in place; a new
// field is appended, and the options list is created first if the operator had none.
void TfModel::set_option(int op, int field, int bytes, std::int64_t value) {
  auto& opts = operators[op].options;
  if (!opts) opts.emplace();
  for (TfOption& f : *opts)
    if (f.field == field) {
      f = {field, bytes, value};
      return;
    }
  opts->push_back({field, bytes, value});
}

std::vector<std::uint8_t> serialize(const TfModel& m) {
  // ForceDefaults makes fields equal to 0 still be written, so explicit zeros, such as a zero
  // option value or buffer index 0, appear in the file.
  FlatBufferBuilder b(1 << 20);
  b.ForceDefaults(true);

  std::vector<Offset<Table>> codes;
  for (const TfOpcode& c : m.opcodes) {
    const auto start = b.StartTable();
    b.AddElement<std::int8_t>(slot(0), c.deprecated, 0);
    // The wider code field is written only when it is set; otherwise readers see only the one-byte
    // field.
    if (c.builtin) b.AddElement<std::int32_t>(slot(3), *c.builtin, 0);
    codes.push_back(Offset<Table>(b.EndTable(start)));
  }

  std::vector<Offset<Table>> buffers;
  for (const TfBuffer& buf : m.buffers) {
    Offset<flatbuffers::Vector<std::uint8_t>> data;
    if (!buf.data.empty()) {
      // Bytes are pushed last to first because the builder grows downward, which leaves them in
      // order in the finished buffer, starting on a 16-byte boundary.
      b.ForceVectorAlignment(buf.data.size(), 1, 16);  // aligned, as real files are
      b.StartVector(buf.data.size(), 1);
      for (std::size_t i = buf.data.size(); i-- > 0;) b.PushElement(buf.data[i]);
      data = Offset<flatbuffers::Vector<std::uint8_t>>(b.EndVector(buf.data.size()));
    }
    const auto start = b.StartTable();
    // A buffer with no bytes gets no data field, and offset and size are written only when they
    // are set.
    if (!buf.data.empty()) b.AddOffset(slot(0), data);
    if (buf.offset) b.AddElement<std::uint64_t>(slot(1), *buf.offset, 0);
    if (buf.size) b.AddElement<std::uint64_t>(slot(2), *buf.size, 0);
    buffers.push_back(Offset<Table>(b.EndTable(start)));
  }

  std::vector<Offset<Table>> tensors;
  for (const TfTensor& t : m.tensors) {
    // The child vectors and the quantization table are finished before the tensor table starts,
    // because no other object may be built while a table is open.
    const auto shape = vec(b, t.shape);
    Offset<Table> quant;
    if (t.quant) {
      const auto scale = vec(b, t.quant->scale);
      const auto zp = vec(b, t.quant->zero_point);
      const auto start = b.StartTable();
      b.AddOffset(slot(2), scale);
      b.AddOffset(slot(3), zp);
      if (t.quant->quantized_dimension) b.AddElement<std::int32_t>(slot(6), *t.quant->quantized_dimension, 0);
      quant = Offset<Table>(b.EndTable(start));
    }
    const auto start = b.StartTable();
    b.AddOffset(slot(0), shape);
    b.AddElement<std::int8_t>(slot(1), t.type, 0);
    b.AddElement<std::uint32_t>(slot(2), t.buffer, 0);
    if (t.quant) b.AddOffset(slot(4), quant);
    tensors.push_back(Offset<Table>(b.EndTable(start)));
  }

  std::vector<Offset<Table>> ops;
  for (const TfOperator& o : m.operators) {
    const auto in = vec(b, o.inputs);
    const auto out = vec(b, o.outputs);
    Offset<Table> options;
    if (o.options) options = write_options(b, *o.options);
    const auto start = b.StartTable();
    b.AddElement<std::uint32_t>(slot(0), o.opcode_index, 0);
    b.AddOffset(slot(1), in);
    b.AddOffset(slot(2), out);
    if (o.options) b.AddOffset(slot(4), options);
    ops.push_back(Offset<Table>(b.EndTable(start)));
  }

  // These four vectors are built once and shared by every subgraph, so all subgraph_count
  // subgraphs point at the same tensors, inputs, outputs and operators.
  const auto tensor_vec = b.CreateVector(tensors);
  const auto in_vec = vec(b, m.inputs);
  const auto out_vec = vec(b, m.outputs);
  const auto op_vec = b.CreateVector(ops);
  std::vector<Offset<Table>> graphs;
  for (int g = 0; g < m.subgraph_count; ++g) {
    const auto start = b.StartTable();
    b.AddOffset(slot(0), tensor_vec);
    b.AddOffset(slot(1), in_vec);
    b.AddOffset(slot(2), out_vec);
    b.AddOffset(slot(3), op_vec);
    graphs.push_back(Offset<Table>(b.EndTable(start)));
  }

  const auto code_vec = b.CreateVector(codes);
  const auto graph_vec = b.CreateVector(graphs);
  const auto buffer_vec = b.CreateVector(buffers);
  const auto start = b.StartTable();
  // Root table: version, opcodes, subgraphs and buffers, with slot 3 left unset, finished with the
  // TFL3 file identifier.
  b.AddElement<std::uint32_t>(slot(0), 3, 0);  // version, not read
  b.AddOffset(slot(1), code_vec);
  b.AddOffset(slot(2), graph_vec);
  b.AddOffset(slot(4), buffer_vec);
  b.Finish(Offset<Table>(b.EndTable(start)), "TFL3");
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Fourteen widths, the count sound_test_model demands.
SoundModelWidths small_sound_widths() { return {16, 16, 32, 32, 32, 32, 32, 16, 32, 32, 16, 32, 32, 32}; }

SoundModelWidths full_sound_widths() { return {32, 64, 128, 128, 256, 256, 512, 512, 512, 512, 512, 512, 1024, 1024}; }

namespace {

// Builds the graph tensor by tensor; each constant gets a buffer of its own.
class Builder {
 public:
  // Buffer 0 stays empty, so tensors made by tensor() point at a buffer with no data, and
  // constants start at buffer 1.
  explicit Builder(std::uint32_t seed) : rng_(seed) {
    m_.buffers.emplace_back();  // buffer 0: no data, as in real files
  }

  std::int32_t tensor(std::vector<std::int32_t> shape, std::int8_t type, std::optional<TfQuant> q = {}) {
    m_.tensors.push_back({std::move(shape), type, 0, std::move(q)});
    return static_cast<std::int32_t>(m_.tensors.size() - 1);
  }
  // Copies the raw bytes of values, in host byte order, into a new buffer of their own; T's size
  // decides the byte count, so it has to match type.
  template <typename T>
  std::int32_t constant(std::vector<std::int32_t> shape, std::int8_t type, const std::vector<T>& values,
                        std::optional<TfQuant> q = {}) {
    TfBuffer buf;
    buf.data.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(buf.data.data(), values.data(), buf.data.size());
    m_.buffers.push_back(std::move(buf));
    m_.tensors.push_back({std::move(shape), type, static_cast<std::uint32_t>(m_.buffers.size() - 1), std::move(q)});
    return static_cast<std::int32_t>(m_.tensors.size() - 1);
  }
  // Opcodes are shared: an entry is reused when the larger of its two fields equals code, so each
  // distinct code appears once. For example, 131 is stored as {127, 131} and found again through
  // the max, while 22 is stored as {22, none}.
  void op(std::int32_t code, std::vector<std::int32_t> in, std::int32_t out,
          std::optional<std::vector<TfOption>> options = {}) {
    std::uint32_t index = 0;
    for (; index < m_.opcodes.size(); ++index) {
      const TfOpcode& c = m_.opcodes[index];
      if (std::max<std::int32_t>(c.deprecated, c.builtin.value_or(0)) == code) break;
    }
    if (index == m_.opcodes.size()) {
      // Codes above 127 use the placeholder in the old field; lower ones only the old field, as
      // files written before the wider field existed.
      m_.opcodes.push_back(code > 127 ? TfOpcode{127, code} : TfOpcode{static_cast<std::int8_t>(code), {}});
    }
    m_.operators.push_back({index, std::move(in), {out}, std::move(options)});
  }
  // Values are drawn uniformly from -127 to 127, so -128 never occurs.
  std::vector<std::int8_t> weights(std::size_t n) {
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<std::int8_t> w(n);
    for (auto& v : w) v = static_cast<std::int8_t>(d(rng_));
    return w;
  }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  std::int32_t uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  TfModel& model() { return m_; }

 private:
  TfModel m_;
  std::mt19937 rng_;
};

TfQuant per_tensor(float scale, std::int64_t zp) { return {{scale}, {zp}, std::nullopt}; }

}  // namespace

// Throws unless exactly fourteen widths are given. With one standard library, a given seed and
// widths give the same model each time, since every random value comes from the builder's mt19937.
TfModel sound_test_model(const SoundModelWidths& widths, std::uint32_t seed) {
  if (widths.size() != 14) throw std::invalid_argument("14 widths");
  constexpr std::int8_t f32 = 0, i32 = 2, c64 = 8, i8 = 9;
  Builder g(seed);

  // The single input is a float tensor of 15600 values. The first op takes it together with three
  // one-element int32 constants, 0, 15600 and 1, and its output becomes x, which starts the chain.
  const std::int32_t wave = g.tensor({15600}, f32);
  g.model().inputs = {wave};
  std::int32_t x = g.tensor({15600}, f32);
  g.op(45,
       {wave, g.constant<std::int32_t>({1}, i32, {0}), g.constant<std::int32_t>({1}, i32, {15600}),
        g.constant<std::int32_t>({1}, i32, {1})},
       x);
  // Adds one op whose inputs are the current x followed by any extra tensors, then makes its
  // output the new x, so the graph grows one op at a time.
  auto step = [&](std::int32_t code, std::vector<std::int32_t> extra, std::vector<std::int32_t> shape, std::int8_t type,
                  std::optional<std::vector<TfOption>> options = {}, std::optional<TfQuant> q = {}) {
    const std::int32_t out = g.tensor(std::move(shape), type, std::move(q));
    std::vector<std::int32_t> in{x};
    in.insert(in.end(), extra.begin(), extra.end());
    g.op(code, std::move(in), out, std::move(options));
    x = out;
  };
  step(22, {}, {195, 80}, f32);
  // Row r of this index table is 2r to 2r + 4, so 96 overlapping groups of five rows reach the
  // last row of the 195 x 80 tensor: r = 95 ends at 194.
  std::vector<std::int32_t> rows;
  for (int r = 0; r < 96; ++r)
    for (int j = 0; j < 5; ++j) rows.push_back(2 * r + j);
  step(36, {g.constant({96, 5}, i32, rows)}, {96, 5, 80}, f32, std::vector<TfOption>{{0, 4, 0}});
  step(22, {}, {96, 400}, f32);
  std::vector<float> window(400);
  // Hann window over 400 samples: 0 at i = 0, rising to 1 at i = 200.
  for (int i = 0; i < 400; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 400.0));
  step(18, {g.constant({400}, f32, window)}, {96, 400}, f32, std::vector<TfOption>{{0, 1, 0}});
  // Each row grows from 400 to 512 columns; the 112 difference is the last entry of the constant.
  step(34, {g.constant<std::int32_t>({2, 2}, i32, {0, 0, 0, 112})}, {96, 512}, f32);
  step(22, {}, {96, 1, 512}, f32);
  // A 512-wide row gives 257 complex values, 512 / 2 + 1.
  step(131, {g.constant<std::int32_t>({2}, i32, {1, 512})}, {96, 1, 257}, c64);
  step(22, {}, {96, 257}, c64);
  step(135, {}, {96, 257}, f32);
  // Overlapping triangles over the lower bins, as a mel filter bank has.
  std::vector<float> mel(64 * 257, 0.0f), mel_bias(64, 0.001f);
  // Bank b covers bins 2 + 3b to 6 + 3b with weights 0.02, 0.04, 0.06, 0.04 and 0.02, so
  // neighbouring banks share two bins; the last bank, b = 63, ends at bin 195 of 257.
  for (int b = 0; b < 64; ++b)
    for (int j = 0; j < 5; ++j) mel[b * 257 + 2 + 3 * b + j] = 0.02f * static_cast<float>(j < 3 ? j + 1 : 5 - j);
  step(9, {g.constant({64, 257}, f32, mel), g.constant({64}, f32, mel_bias)}, {96, 64}, f32,
       std::vector<TfOption>{{0, 1, 0}});
  step(73, {}, {96, 64}, f32);
  step(22, {}, {96, 64}, f32);
  const float feature_scale = 0.05f;
  const std::int64_t feature_zp = 40;
  // Here the float features become int8 with scale 0.05 and zero point 40, and the next step keeps
  // those parameters while adding batch and channel dimensions.
  step(114, {}, {96, 64}, i8, {}, per_tensor(feature_scale, feature_zp));
  step(22, {}, {1, 96, 64, 1}, i8, {}, per_tensor(feature_scale, feature_zp));
  {
    const std::int32_t out = g.tensor({1, 96, 64, 1}, i8, per_tensor(feature_scale, feature_zp));
    // Built by hand because the extra constant comes before x among the inputs, which step cannot
    // express.
    g.op(49, {g.constant<std::int32_t>({}, i32, {0}), x}, out, std::vector<TfOption>{{0, 4, 1}});
    x = out;
  }

  // The published network's strides; 96 x 64 shrinks to 3 x 2.
  const int strides[14] = {2, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 2, 1};
  std::int32_t h = 96, w = 64, c = 1;
  float in_scale = feature_scale;
  // 27 layers: layer 0 is a full 3 x 3 convolution, and each width entry k from 1 to 13 then gives
  // a depthwise 3 x 3 layer 2k - 1 with stride strides[k], followed by a 1 x 1 layer 2k producing
  // widths[k] channels.
  for (int layer = 0; layer < 27; ++layer) {
    const bool depthwise = layer % 2 == 1;
    const int stride = layer == 0 ? strides[0] : (depthwise ? strides[(layer + 1) / 2] : 1);
    const std::int32_t oc = depthwise ? c : static_cast<std::int32_t>(widths[layer / 2]);
    // Output sizes round up; here every stride-2 layer halves sides that are already even, for
    // example 96 x 64 to 48 x 32.
    const std::int32_t oh = (h + stride - 1) / stride, ow = (w + stride - 1) / stride;
    const int kernel = layer == 0 || depthwise ? 3 : 1;
    const int fan_in = kernel * kernel * (depthwise ? 1 : c);
    // Output scales rise slightly per layer, from 0.02 at layer 0 to 0.0382 at layer 26, each with
    // zero point -128.
    const float out_scale = 0.02f + 0.0007f * static_cast<float>(layer);
    const std::int64_t out_zp = -128;
    // Weight scales aim the output spread at a good part of the int8 range.
    std::vector<float> scales(oc);
    // Each output channel draws its own scale within 30 percent either side of the shared base.
    for (auto& s : scales)
      s = g.uniform(0.7f, 1.3f) * 0.016f / std::sqrt(static_cast<float>(fan_in)) * out_scale / in_scale;
    std::vector<std::int32_t> bias(oc);
    for (auto& b : bias) b = g.uniform_int(-1500, 3000);
    const std::vector<std::int8_t> wv = g.weights(static_cast<std::size_t>(fan_in) * (depthwise ? c : oc));
    // Per-channel zero points are all 0. The quantized dimension is 3 for depthwise filters, laid
    // out 1 x 3 x 3 x c, and 0 for the others, laid out oc x k x k x c.
    TfQuant wq{scales, std::vector<std::int64_t>(oc, 0), depthwise ? 3 : 0};
    const std::vector<std::int32_t> fshape =
        depthwise ? std::vector<std::int32_t>{1, 3, 3, c} : std::vector<std::int32_t>{oc, kernel, kernel, c};
    const std::int32_t filter = g.constant(fshape, i8, wv, wq);
    const std::int32_t bt = g.constant({oc}, i32, bias);
    std::vector<TfOption> options =
        depthwise ? std::vector<TfOption>{{0, 1, 0}, {1, 4, stride}, {2, 4, stride}, {3, 4, 1},
                                          {4, 1, 3}, {5, 4, 1},      {6, 4, 1}}
                  : std::vector<TfOption>{{0, 1, 0}, {1, 4, stride}, {2, 4, stride}, {3, 1, 3}, {4, 4, 1}, {5, 4, 1}};
    step(depthwise ? 4 : 3, {filter, bt}, {1, oh, ow, oc}, i8, options, per_tensor(out_scale, out_zp));
    h = oh, w = ow, c = oc;
    in_scale = out_scale;
  }

  // Away from a rounding tie: pooled sums over 6 pixels scaled by 1 / (6 x 0.93).
  const float mean_scale = in_scale * 0.93f;
  const std::int64_t mean_zp = -128;
  step(40, {g.constant<std::int32_t>({2}, i32, {1, 2})}, {1, 1, 1, c}, i8, std::vector<TfOption>{{0, 1, 1}},
       per_tensor(mean_scale, mean_zp));
  const float logit_scale = 0.0937f;
  const std::int64_t logit_zp = -10;
  const float cw_scale = 60.0f / (3650.0f * std::sqrt(static_cast<float>(c))) * logit_scale / mean_scale;
  // 521 rows of c int8 weights, one per output, all sharing a single scale with zero point 0.
  const std::int32_t cw =
      g.constant({521, c}, i8, g.weights(521 * static_cast<std::size_t>(c)), per_tensor(cw_scale, 0));
  std::vector<std::int32_t> cbias(521);
  for (auto& b : cbias) b = g.uniform_int(-20000, 20000);
  step(9, {cw, g.constant({521}, i32, cbias)}, {1, 521}, i8, std::vector<TfOption>{{0, 1, 0}},
       per_tensor(logit_scale, logit_zp));
  // With scale 1/256 and zero point -128, the int8 range -128 to 127 maps to 0 through 255/256
  // before the last step turns it into float.
  step(14, {}, {1, 521}, i8, {}, per_tensor(1.0f / 256.0f, -128));
  step(6, {}, {1, 521}, f32);
  g.model().outputs = {x};
  // Moves the finished model out of the builder, which is discarded on return.
  return std::move(g.model());
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Throws when the stream has failed by this point, including when the file could not be opened.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace pimlet::test
