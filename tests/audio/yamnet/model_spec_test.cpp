/*
 * Tests turning a TFLite flatbuffer into a yamnet::ModelSpec, and compiling that spec into a
 * yamnet::Model. A valid model is built as a TfModel description and serialized. Most cases change
 * one field in a copy and expect the refusal "unsupported YAMNet model: " followed by the name of
 * the first check that failed. Other cases patch raw bytes of the serialized file, cut it short or
 * scramble it, and expect a named refusal rather than a crash. Some variations the format allows
 * must still load. A few faults only show when the Model compiles the spec.
 */
#include "audio/yamnet/model_spec.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/yamnet/model.h"
#include "tests/support/sound_tflite_model.h"

namespace pimlet {
namespace {

using test::TfModel;
using Bytes = std::vector<std::uint8_t>;

// Built once, as a function-local static. Each case copies it before making a change, so no change
// reaches another case.
const TfModel& valid_model() {
  static const TfModel model = test::sound_test_model(test::small_sound_widths(), 11);
  return model;
}

// Returns the std::runtime_error message, or "loaded" when parsing succeeds. Other exception
// types, including std::invalid_argument, pass through.
std::string refusal(const Bytes& bytes) {
  try {
    yamnet::parse_model_spec(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "loaded";
}

// Parses and then constructs a Model, so a parse refusal would also come back here. Callers check
// that parsing succeeds before using this.
std::string compile_refusal(const TfModel& m) {
  try {
    yamnet::Model model(yamnet::parse_model_spec(test::serialize(m)));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "compiled";
}

// Copies four bytes in host byte order. They match the flatbuffer's little-endian fields only on a
// little-endian host.
std::uint32_t u32_at(const Bytes& b, std::size_t pos) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}

// Names a per-process path and removes it when destroyed. The constructor does not create the
// file.
class TempFile {
 public:
  TempFile()
      : path_(std::filesystem::temp_directory_path() / ("pimlet-yamnet-" + std::to_string(::getpid()) + ".tflite")) {}
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(YamnetModelSpec, ValidModelGivesTheLayerChain) {
  TempFile file;
  test::write_bytes(file.path(), test::serialize(valid_model()));
  const yamnet::ModelSpec spec = yamnet::load_model_spec(file.path().c_str());

  // The chain is a stem convolution followed by 26 layers. Odd positions are depthwise and even
  // positions pointwise, and each layer takes the channel count the previous one gives.
  ASSERT_EQ(spec.layers.size(), 27u);
  const yamnet::LayerSpec& stem = spec.layers[0];
  EXPECT_FALSE(stem.depthwise);
  EXPECT_EQ(stem.input_channels, 1u);
  // The stem is a 3 × 3 kernel over one input channel, so it has 9 weights for each output
  // channel.
  EXPECT_EQ(stem.weights.size(), 9 * stem.output_channels);
  EXPECT_EQ(stem.input_height, 96u);
  // The stem has stride 2, so height 96 becomes 48.
  EXPECT_EQ(stem.output_height, 48u);
  for (std::size_t i = 1; i < 27; ++i) {
    const yamnet::LayerSpec& l = spec.layers[i];
    EXPECT_EQ(l.depthwise, i % 2 == 1) << i;
    // A depthwise layer has 9 weights per channel. A pointwise layer has input × output channels.
    EXPECT_EQ(l.weights.size(), l.depthwise ? 9 * l.input_channels : l.input_channels * l.output_channels) << i;
    EXPECT_EQ(l.input_channels, spec.layers[i - 1].output_channels) << i;
    EXPECT_EQ(l.activation, 3) << i;
  }
  // The last layer leaves 6 spatial positions, which the mean averages.
  EXPECT_EQ(spec.layers.back().output_height * spec.layers.back().output_width, 6u);
  EXPECT_EQ(spec.classifier_weights.size(), 521 * spec.layers.back().output_channels);
  EXPECT_EQ(spec.classifier_bias.size(), 521u);
  EXPECT_EQ(spec.window.size(), 400u);
  EXPECT_EQ(spec.mel_bias.size(), 64u);
  // mel_weights starts on a 32-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(spec.mel_weights.get()) % 32, 0u);
  EXPECT_EQ(spec.feature_zero_point, 40);
  EXPECT_EQ(spec.logistic_output_zero_point, -128);
}

TEST(YamnetModelSpec, FileLevelFailuresAreNotPrefixed) {
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          yamnet::load_model_spec(nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "missing YAMNet model");
          throw;
        }
      },
      std::invalid_argument);
  // An empty path is also an argument error, not a failure to open.
  EXPECT_THROW(yamnet::load_model_spec(""), std::invalid_argument);
  for (const std::string& path :
       {std::string("/nonexistent/yamnet.tflite"), std::filesystem::temp_directory_path().string()}) {
    try {
      yamnet::load_model_spec(path.c_str());
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot open YAMNet model") << path;
    }
  }
  TempFile empty;
  test::write_bytes(empty.path(), {});
  try {
    yamnet::load_model_spec(empty.path().c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // An empty file opens but fails the first parse check. Unlike the open failures above, this
    // message carries the prefix.
    EXPECT_STREQ(e.what(), "unsupported YAMNet model: model size");
  }
}

// Each case is the valid model with one thing changed, and the check that must refuse it.
TEST(YamnetModelSpec, RefusalsNameTheFirstFailedCheck) {
  const std::string prefix = "unsupported YAMNet model: ";
  struct Case {
    const char* name;
    std::function<void(TfModel&)> change;
    const char* check;
  };
  // Operator indices in these cases refer to the valid model's 47 operators: 16 is the stem, 17
  // the first depthwise layer, 43 the mean, 44 the classifier and 46 the scores output. The cases
  // show that exactly 47 operators are required, that int8 weights of -128 are refused, and that a
  // stride-2 output must declare exactly half the input height.
  const Case cases[] = {
      {"46 operators", [](TfModel& m) { m.operators.pop_back(); }, "operator count"},
      {"48 operators", [](TfModel& m) { m.operators.push_back(m.operators.back()); }, "operator count"},
      {"a convolution where a depthwise layer belongs",
       [](TfModel& m) { m.operators[17].opcode_index = m.operators[16].opcode_index; }, "operator sequence"},
      {"stride 2 over height 96 declaring 47", [](TfModel& m) { m.output_of(16).shape[1] = 47; }, "output size"},
      {"stride 2 over height 96 declaring 49", [](TfModel& m) { m.output_of(16).shape[1] = 49; }, "output size"},
      {"a weight of -128", [](TfModel& m) { m.data_of(m.input_of(21, 1)).data[3] = 0x80; }, "weight range"},
      {"a classifier weight of -128", [](TfModel& m) { m.data_of(m.input_of(44, 1)).data[99] = 0x80; }, "weight range"},
      {"an offset buffer past the end",
       [](TfModel& m) {
         auto& b = m.data_of(m.input_of(4, 1));
         b.data.clear();
         // The offset is far past the end of the file.
         b.offset = 1u << 30;
         b.size = 1600;
       },
       "buffer range"},
      {"an offset buffer whose size passes the end",
       [](TfModel& m) {
         auto& b = m.data_of(m.input_of(4, 1));
         b.data.clear();
         b.offset = 16;
         // 16 + (2^64 - 9) wraps around to 7 in 64-bit arithmetic. The refusal shows that the
         // range check does not rely on that sum.
         b.size = ~std::uint64_t{0} - 8;
       },
       "buffer range"},
      {"two subgraphs", [](TfModel& m) { m.subgraph_count = 2; }, "one subgraph"},
      {"a buffer index past the buffers", [](TfModel& m) { m.input_of(10, 1).buffer = 100000; }, "buffer index"},
      {"an opcode index past the codes", [](TfModel& m) { m.operators[30].opcode_index = 99; }, "opcode index"},
      {"an input index past the tensors", [](TfModel& m) { m.operators[20].inputs[2] = 100000; }, "tensor index"},
      {"an output index of -1", [](TfModel& m) { m.operators[20].outputs[0] = -1; }, "tensor index"},
      {"an absent required input", [](TfModel& m) { m.operators[18].inputs[2] = -1; }, "operator input"},
      {"a broken chain", [](TfModel& m) { m.operators[30].inputs[0] = m.operators[28].outputs[0]; }, "graph chain"},
      {"a second graph output", [](TfModel& m) { m.outputs.push_back(0); }, "graph inputs/outputs"},
      {"a sliced waveform", [](TfModel& m) { m.data_of(m.input_of(0, 2)).data[0] = 1; }, "identity slice"},
      {"a short waveform", [](TfModel& m) { m.input_of(0, 0).shape = {16000}; }, "waveform input"},
      {"a gather over rows out of order", [](TfModel& m) { m.data_of(m.input_of(2, 1)).data[4] = 7; }, "frame gather"},
      {"a gather on axis 1", [](TfModel& m) { m.set_option(2, 0, 4, 1); }, "gather axis"},
      {"a short window constant", [](TfModel& m) { m.data_of(m.input_of(4, 1)).data.resize(1596); }, "constant size"},
      {"a window with an activation", [](TfModel& m) { m.set_option(4, 0, 1, 3); }, "window"},
      {"other fft padding", [](TfModel& m) { m.data_of(m.input_of(5, 1)).data[12] = 111; }, "fft padding"},
      {"a real fft output", [](TfModel& m) { m.output_of(7).type = 0; }, "rfft"},
      {"a tiny mel weight",
       [](TfModel& m) {
         const float tiny = 1e-35f;
         std::memcpy(m.data_of(m.input_of(10, 1)).data.data() + 4 * 100, &tiny, 4);
       },
       "mel weight range"},
      {"a zero mel bias", [](TfModel& m) { std::memset(m.data_of(m.input_of(10, 2)).data.data() + 8, 0, 4); },
       "mel bias"},
      {"a float feature patch", [](TfModel& m) { m.output_of(13).type = 0; }, "feature patch"},
      {"absent split options", [](TfModel& m) { m.operators[15].options.reset(); }, "split"},
      {"a split with its own scale", [](TfModel& m) { m.output_of(15).quant->scale[0] = 0.06f; }, "split quantization"},
      {"a float layer output", [](TfModel& m) { m.output_of(20).type = 0; }, "conv types"},
      {"absent layer options", [](TfModel& m) { m.operators[19].options.reset(); }, "SAME padding"},
      {"VALID padding", [](TfModel& m) { m.set_option(19, 0, 1, 1); }, "SAME padding"},
      {"unequal strides", [](TfModel& m) { m.set_option(18, 1, 4, 2); }, "stride"},
      {"RELU activation", [](TfModel& m) { m.set_option(18, 3, 1, 1); }, "activation"},
      {"dilation 2", [](TfModel& m) { m.set_option(21, 5, 4, 2); }, "dilation"},
      {"a 3 x 3 pointwise layer",
       [](TfModel& m) {
         // A pointwise layer must have a 1 × 1 kernel.
         m.input_of(18, 1).shape = {16, 3, 3, 16};
       },
       "conv kernel"},
      {"a depthwise multiplier of 2", [](TfModel& m) { m.set_option(17, 3, 4, 2); }, "depthwise shape"},
      {"one weight scale for every channel", [](TfModel& m) { m.input_of(17, 1).quant->scale.resize(1); },
       "per-channel weights"},
      {"a weight zero point", [](TfModel& m) { m.input_of(17, 1).quant->zero_point[2] = 1; }, "symmetric weights"},
      {"an output zero point of 200", [](TfModel& m) { m.output_of(22).quant->zero_point[0] = 200; }, "zero point"},
      {"two output scales", [](TfModel& m) { m.output_of(22).quant->scale.push_back(1.0f); },
       "per-tensor quantization"},
      {"a stem over another feature scale", [](TfModel& m) { m.input_of(16, 0).quant->scale[0] = 0.5f; },
       "split quantization"},
      {"mean over axes 1 and 3", [](TfModel& m) { m.data_of(m.input_of(43, 1)).data[4] = 3; }, "mean axes"},
      {"mean without keep_dims", [](TfModel& m) { m.set_option(43, 0, 1, 0); }, "mean axes"},
      {"a classifier of 520 classes", [](TfModel& m) { m.input_of(44, 1).shape[0] = 520; }, "classifier shape"},
      {"a classifier weight zero point", [](TfModel& m) { m.input_of(44, 1).quant->zero_point[0] = 3; },
       "symmetric classifier"},
      {"a classifier with RELU6", [](TfModel& m) { m.set_option(44, 0, 1, 3); }, "classifier activation"},
      {"int8 scores", [](TfModel& m) { m.output_of(46).type = 9; }, "scores"},
      {"the first failed check wins",
       [](TfModel& m) {
         // The bad output size on operator 16 is reported rather than the bad weight on operator
         // 21, so the output-size check runs first.
         m.data_of(m.input_of(21, 1)).data[3] = 0x80;
         m.output_of(16).shape[1] = 47;
       },
       "output size"},
  };
  // Each case changes its own fresh copy of the valid model.
  for (const Case& c : cases) {
    TfModel m = valid_model();
    c.change(m);
    EXPECT_EQ(refusal(test::serialize(m)), prefix + c.check) << c.name;
  }
}

TEST(YamnetModelSpec, ReadsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::function<void(TfModel&)> change;
  };
  const Case cases[] = {
      // Newer files put the code in the wider field and a smaller value in the old one.
      {"code in the wider field only",
       [](TfModel& m) {
         // Each opcode gets 0 in the old field and the larger of the two values in the wider
         // field. The reader must then take the wider field.
         for (auto& c : m.opcodes) c = {0, std::max<std::int32_t>(c.deprecated, c.builtin.value_or(0))};
       }},
      // Trailing option fields left out: their slots lie beyond the vtable and read as defaults.
      {"options without dilation fields",
       [](TfModel& m) {
         for (int op = 16; op < 43; ++op) {
           // In layer operators 16 to 42, odd offsets are depthwise layers, whose dilation fields
           // start at field 5. The others start at field 4. Removing these fields ends each table
           // before its dilation slots.
           const int first_dilation = (op - 16) % 2 == 1 ? 5 : 4;
           std::erase_if(*m.operators[op].options, [&](const test::TfOption& f) { return f.field >= first_dilation; });
         }
       }},
      {"absent gather and window options",
       [](TfModel& m) {
         m.operators[2].options.reset();
         m.operators[4].options.reset();
       }},
  };
  for (const Case& c : cases) {
    TfModel m = valid_model();
    c.change(m);
    EXPECT_EQ(refusal(test::serialize(m)), "loaded") << c.name;
  }
}

// Stores the window constant as an offset and size outside the flatbuffer, instead of inline data,
// and appends its bytes after the serialized file.
TEST(YamnetModelSpec, TakesBytesFromAnOffsetBuffer) {
  TfModel m = valid_model();
  auto& window = m.data_of(m.input_of(4, 1));
  const Bytes values = window.data;
  window.data.clear();
  window.offset = 0;
  window.size = values.size();
  // The offset is a fixed-width field, so the file's length does not depend on its value.
  const std::size_t length = test::serialize(m).size();
  window.offset = length;
  Bytes file = test::serialize(m);
  ASSERT_EQ(file.size(), length);
  file.insert(file.end(), values.begin(), values.end());
  const yamnet::ModelSpec spec = yamnet::parse_model_spec(file);
  ASSERT_EQ(spec.window.size(), 400u);
  // The window read through the offset matches the original bytes exactly.
  EXPECT_EQ(std::memcmp(spec.window.data(), values.data(), values.size()), 0);
}

TEST(YamnetModelSpec, HostileBytes) {
  const Bytes valid = test::serialize(valid_model());
  const std::string prefix = "unsupported YAMNet model: ";
  auto patched = [&](std::function<void(Bytes&)> f) {
    Bytes b = valid;
    f(b);
    return b;
  };
  // The first four bytes give the root table's position. A table begins with a signed offset, and
  // its vtable sits at table minus that offset. The cases below patch these two fields.
  const std::uint32_t root = u32_at(valid, 0);
  std::int32_t root_soffset;
  std::memcpy(&root_soffset, valid.data() + root, 4);
  const std::size_t root_vtable = root - root_soffset;
  auto set16 = [](Bytes& b, std::size_t pos, std::uint16_t v) { std::memcpy(b.data() + pos, &v, 2); };
  auto set32 = [](Bytes& b, std::size_t pos, std::uint32_t v) { std::memcpy(b.data() + pos, &v, 4); };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* check;
  };
  const Case cases[] = {
      {"8 bytes", Bytes(valid.begin(), valid.begin() + 8), "model size"},
      {"9 bytes without the identifier", Bytes{9, 0, 0, 0, 'T', 'F', 'L', '2', 0}, "not a TFLite flatbuffer"},
      {"9 bytes with the identifier", Bytes{9, 0, 0, 0, 'T', 'F', 'L', '3', 0}, "truncated flatbuffer"},
      {"over the size limit", Bytes(yamnet::kMaxModelBytes + 1, 0), "model size"},
      {"an odd vtable size", patched([&](Bytes& b) { set16(b, root_vtable, 7); }), "bad vtable"},
      {"a vtable size below 4", patched([&](Bytes& b) { set16(b, root_vtable, 2); }), "bad vtable"},
      {"a vtable running past the end", patched([&](Bytes& b) {
         // Puts the vtable 6 bytes before the end: its 4-byte header fits, but the size it
         // declares runs past the end.
         set32(b, root, static_cast<std::uint32_t>(std::int64_t{root} - (std::int64_t(b.size()) - 6)));
       }),
       "bad vtable"},
      {"a vtable starting past the end", patched([&](Bytes& b) {
         // Puts the vtable 2 bytes before the end, so even its 4-byte header runs past the end.
         set32(b, root, static_cast<std::uint32_t>(std::int64_t{root} - (std::int64_t(b.size()) - 2)));
       }),
       "bad vtable"},
      {"a vtable before the file", patched([&](Bytes& b) { set32(b, root, root + 8); }), "bad vtable"},
      {"a root past the end", patched([&](Bytes& b) { set32(b, 0, 0xfffffff0u); }), "truncated flatbuffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), prefix + c.check) << c.name;

  // Every cut of the file, and scattered byte changes: refused with a named check, never a crash or
  // a read past the buffer (the address sanitizer build watches).
  for (std::size_t cut = 0; cut < valid.size(); cut += 97) {
    const std::string r = refusal(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_EQ(r.rfind(prefix, 0), 0u) << cut << ": " << r;
  }
  // The fixed seed makes every round reproducible. Each round changes four random bytes, and the
  // result must be either a full load or a named refusal. Any other exception would escape refusal
  // and fail the test.
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    Bytes b = valid;
    for (int k = 0; k < 4; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    const std::string r = refusal(b);
    EXPECT_TRUE(r == "loaded" || r.rfind(prefix, 0) == 0) << r;
  }
}

// These faults pass parsing and are only found when the Model compiles the spec.
TEST(YamnetModelSpec, CompileRefusals) {
  struct Case {
    const char* name;
    std::function<void(TfModel&)> change;
    const char* check;
  };
  const Case cases[] = {
      {"an all-zero mel band",
       [](TfModel& m) {
         auto& mel = m.data_of(m.input_of(10, 1)).data;
         // Sets the 257 weights of band 9 to zero.
         std::memset(mel.data() + 4 * 257 * 9, 0, 4 * 257);
       },
       "empty mel band"},
      // Sums over 6 pixels divided by 6: a sum of 3 lands exactly on a half.
      {"a mean scale on a rounding tie",
       [](TfModel& m) { m.output_of(43).quant->scale[0] = m.input_of(43, 0).quant->scale[0]; },
       "requantization too close to a tie"},
      {"a logistic output scale on a tie", [](TfModel& m) { m.output_of(45).quant->scale[0] = 1.0f / 3.0f; },
       "requantization too close to a tie"},
  };
  for (const Case& c : cases) {
    TfModel m = valid_model();
    c.change(m);
    EXPECT_EQ(refusal(test::serialize(m)), "loaded") << c.name;
    EXPECT_EQ(compile_refusal(m), std::string("unsupported YAMNet model: ") + c.check) << c.name;
  }
  // Both the small and the full layer widths compile unchanged.
  EXPECT_EQ(compile_refusal(valid_model()), "compiled");
  EXPECT_EQ(compile_refusal(test::sound_test_model(test::full_sound_widths(), 3)), "compiled");
}

// The bounds are in units of value minus zero point. Code 0 gives [-128 - zp, 127 - zp]; for scale
// 0.1 and zero point -10 that is [-118, 137]. Code 3 gives a lower bound of 0 and an upper bound
// of 6 / scale, capped at 127 - zp: 0.05 would give 120, which is capped to 117 when the zero
// point is 10.
TEST(YamnetModelSpec, ActivationRange) {
  struct Case {
    std::int32_t activation;
    float scale;
    std::int32_t zero_point;
    float lower, upper;
  };
  const Case cases[] = {
      {0, 0.1f, -10, -118.0f, 137.0f}, {3, 6.0f / 255.0f, -128, 0.0f, 255.0f},
      {3, 0.1f, -128, 0.0f, 60.0f},  // 6 / 0.1 within the int8 range
      {3, 0.05f, 10, 0.0f, 117.0f},  // clamped to 127
      {1, 0.05f, 10, -138.0f, 117.0f},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = yamnet::activation_range(c.activation, c.scale, c.zero_point);
    EXPECT_EQ(lo, c.lower) << c.activation << " " << c.scale;
    EXPECT_EQ(hi, c.upper) << c.activation << " " << c.scale;
  }
}

}  // namespace
}  // namespace pimlet
