/*
 * Compares SmartTurnGgml, loaded from the test model on the CPU device in plain and split form,
 * against SmartTurnOnnx on the same audio, and checks the loader's refusals. score takes PCM and
 * returns an optional probability, while compute takes a feature buffer from SmartTurnFeatures.
 * Both return nothing when the cancel flag is already set. ModelVariant re-reads the model's
 * initializers through OnnxReader and writes edited copies to temporary files, so each load
 * failure can be aimed at one tensor.
 */
#include "voice/smart_turn/smart_turn_ggml.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_onnx_file.h"
#include "tests/support/wav_file.h"
#include "voice/smart_turn/onnx_reader.h"
#include "voice/smart_turn/smart_turn_features.h"
#include "voice/smart_turn/smart_turn_onnx.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// The random-weight test model that every backend in this file loads.
std::string random_model() { return (test::test_models_dir() / "smart-turn" / "random.onnx").string(); }

// Measured on this file: ggml on the CPU, its split products and ONNX Runtime agree within 2e-7.
constexpr double kBackendTolerance = 1e-5;

// Seed 8 fixes the noise clip, so the printed agreement numbers repeat from run to run.
std::vector<float> noise(std::size_t count) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(count);
  for (float& x : v) x = d(rng);
  return v;
}

// One thread each: ggml's spinning workers slow to a crawl on a machine shared with other builds.
TEST(SmartTurnGgml, AgreesWithOnnxRuntime) {
  auto plain = SmartTurnGgml::load(random_model(), "CPU", 1);
  // The fourth argument true loads the split form, which must score the same as the plain one.
  auto split = SmartTurnGgml::load(random_model(), "CPU", 1, true);
  auto onnx = SmartTurnOnnx::create(random_model(), 1);
  EXPECT_EQ(plain->device_name(), "CPU");
  EXPECT_FALSE(plain->on_gpu());
  EXPECT_FALSE(plain->has_host_buffer()) << "no host buffer on the CPU";
  EXPECT_FALSE(split->has_host_buffer());

  // The test stops here when no speech clips are present.
  const auto clips = test::speech_clips();
  ASSERT_FALSE(clips.empty()) << "no speech clips: run scripts/setup";
  // Silence is an empty vector, so data() may be null with a size of 0. The padded clip adds
  // 16,000 zero samples, one second at 16 kHz.
  const struct {
    const char* name;
    std::vector<float> pcm;
  } cases[] = {
      {"silence", {}},
      {"espeak-ng speech", clips[0].samples},
      {"speech then a quiet second", [&] { auto v = clips[1].samples; v.resize(v.size() + 16'000, 0.0f); return v; }()},
      {"noise", noise(32'000)},
  };
  std::vector<float> answers;
  for (const auto& c : cases) {
    const auto want = onnx->score(c.pcm.data(), c.pcm.size(), nullptr);
    const auto got = plain->score(c.pcm.data(), c.pcm.size(), nullptr);
    const auto got_split = split->score(c.pcm.data(), c.pcm.size(), nullptr);
    // All three must produce a value before any of them is dereferenced.
    ASSERT_TRUE(want && got && got_split) << c.name;
    EXPECT_TRUE(std::isfinite(*got) && *got >= 0.0f && *got <= 1.0f) << c.name << ": " << *got;
    EXPECT_NEAR(*got, *want, kBackendTolerance) << c.name;
    EXPECT_NEAR(*got_split, *got, kBackendTolerance) << c.name;
    std::printf("%s: ggml %.7f, split %.7f, onnxruntime %.7f\n", c.name, *got, *got_split, *want);
    answers.push_back(*want);
  }
  // The answers must depend on the audio, or the agreement proves little.
  EXPECT_GT(std::fabs(answers[0] - answers[1]) + std::fabs(answers[1] - answers[3]), 1e-3);

  // The features of silence straight into the network.
  SmartTurnFeatures features;
  // Feeding compute the features of empty PCM must match the silence score from the loop,
  // answers[0].
  const auto silent = plain->compute(features.compute(nullptr, 0), nullptr);
  ASSERT_TRUE(silent);
  EXPECT_NEAR(*silent, answers[0], kBackendTolerance);

  // The flag is set before either call, so both must return an empty optional.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(plain->compute(features.compute(nullptr, 0), &cancel)) << "a cancel before compute";
  EXPECT_FALSE(plain->score(nullptr, 0, &cancel));
}

// The initializers of the test model re-encoded with one change, in a file of their own.
class ModelVariant {
 public:
  static const std::vector<test::VoiceTensor>& tensors() {
    // Built once per process: the file is read and parsed, and each initializer's bytes are copied
    // into an owning VoiceTensor.
    static const std::vector<test::VoiceTensor> all = [] {
      std::ifstream in(random_model(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // keep is static because the table's raw pointers point into these bytes, which must stay
      // alive while the copies below are made.
      static std::string keep;
      keep = bytes;
      const auto table =
          OnnxReader::read_initializers(reinterpret_cast<const unsigned char*>(keep.data()), keep.size());
      std::vector<test::VoiceTensor> out;
      for (const auto& [name, t] : table)
        out.push_back({name, t.dims, t.data_type, std::string(reinterpret_cast<const char*>(t.raw), t.raw_size)});
      return out;
    }();
    return all;
  }

  static std::string write(const std::string& name, const std::function<void(std::vector<test::VoiceTensor>&)>& edit) {
    // Edits work on a copy, so the cached list is never changed.
    auto copy = tensors();
    edit(copy);
    // Each variant gets a fixed name in the temp directory, so writing the same name again
    // overwrites the earlier file.
    const fs::path path = fs::temp_directory_path() / ("pimlet-voice-" + name + ".onnx");
    std::ofstream(path, std::ios::binary) << test::onnx_model_of(copy);
    return path.string();
  }
};

// Any std::exception counts, but its message must match exactly; a successful load is a failure.
void expect_load_error(const std::string& path, const std::string& device, unsigned threads, const std::string& message,
                       const char* name) {
  try {
    SmartTurnGgml::load(path, device, threads);
    ADD_FAILURE() << name << ": loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), message) << name;
  }
}

TEST(SmartTurnGgml, Refusals) {
  const std::string conv1 = "inner.encoder.conv1.weight_im2col";
  auto find = [](std::vector<test::VoiceTensor>& v, const std::string& name) -> test::VoiceTensor& {
    for (auto& t : v)
      if (t.name == name) return t;
    throw std::logic_error("no " + name);
  };
  // Drops val_311 so the loader reports it missing.
  const std::string no_val311 = ModelVariant::write("no-val311", [](auto& v) {
    std::erase_if(v, [](const test::VoiceTensor& t) { return t.name == "val_311"; });
  });
  const std::string wide_conv1 = ModelVariant::write("wide-conv1", [&](auto& v) {
    auto& t = find(v, conv1);
    // The raw data is resized to 240 × 512 four-byte values, so only the shape is wrong, not its
    // agreement with the size.
    t.dims = {240, 512};
    t.raw.resize(240 * 512 * 4, '\0');
  });
  const std::string half_conv1 = ModelVariant::write("half-conv1", [&](auto& v) {
    auto& t = find(v, conv1);
    // Type 10 with half the bytes stays consistent for two-byte elements, so the loader refuses
    // the type itself.
    t.data_type = 10;
    t.raw.resize(t.raw.size() / 2);
  });
  const std::string short_raw = ModelVariant::write("short-positions", [&](auto& v) {
    // One byte is removed from the raw data while the dims stay as they were.
    find(v, "inner.encoder.embed_positions.weight").raw.pop_back();
  });
  const fs::path empty = fs::temp_directory_path() / "pimlet-voice-empty.onnx";
  // A zero-byte file parses as an empty table, so the loader reports conv1 missing.
  std::ofstream(empty).flush();
  const fs::path cut = fs::temp_directory_path() / "pimlet-voice-cut.onnx";
  {
    std::ifstream in(random_model(), std::ios::binary);
    // Writes the first 1,000,000 bytes of the model so that the reader hits the end in the middle
    // of a message.
    std::string head(1'000'000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(cut, std::ios::binary) << head;
  }

  bool has_gpu = false;
  // Looks for any GPU or integrated-GPU ggml device; the empty-device case below runs only when
  // there is none.
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    has_gpu = has_gpu || type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
  }
  // 0 and 65 threads and an empty path share one configuration message, while a directory is found
  // but reported unreadable.
  const struct {
    const char* name;
    std::string path, device;
    unsigned threads;
    std::string message;
  } cases[] = {
      {"no threads", random_model(), "CPU", 0, "Invalid SmartTurn model/thread configuration"},
      {"65 threads", random_model(), "CPU", 65, "Invalid SmartTurn model/thread configuration"},
      {"an empty path", "", "CPU", 4, "Invalid SmartTurn model/thread configuration"},
      {"an unknown device", random_model(), "NoSuchDevice9", 4, "SmartTurn ggml device unavailable"},
      {"a missing file", (fs::temp_directory_path() / "pimlet-voice-absent.onnx").string(), "CPU", 4,
       "SmartTurn model not found"},
      {"a folder", fs::temp_directory_path().string(), "CPU", 4, "SmartTurn model unreadable"},
      {"an empty file", empty.string(), "CPU", 4, "SmartTurn model is missing " + conv1},
      {"a file cut short", cut.string(), "CPU", 4, "Truncated SmartTurn model"},
      {"no val_311", no_val311, "CPU", 4, "SmartTurn model is missing val_311"},
      {"conv1 of [240, 512]", wide_conv1, "CPU", 4, "Unexpected SmartTurn tensor " + conv1},
      {"conv1 as float16", half_conv1, "CPU", 4, "Unexpected SmartTurn tensor " + conv1},
      {"positions one byte short", short_raw, "CPU", 4, "Unexpected SmartTurn tensor inner.encoder.embed_positions.weight"},
  };
  for (const auto& c : cases) expect_load_error(c.path, c.device, c.threads, c.message, c.name);
  // An empty device name is refused as unavailable when no GPU-type device exists.
  if (!has_gpu) expect_load_error(random_model(), "", 4, "SmartTurn ggml device unavailable", "no GPU here");
  // Removes every temporary file written above.
  for (const auto& p : {fs::path(no_val311), fs::path(wide_conv1), fs::path(half_conv1), fs::path(short_raw), empty, cut})
    fs::remove(p);
}

}  // namespace
}  // namespace pimlet
