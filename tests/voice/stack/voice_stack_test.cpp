// The voice stack on the set-up's synthetic models: the random-weight ear, the random SmartTurn
// network, a generated sound model and class map, and Silero's blob.
#include "voice/stack/voice_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/model_files.h"
#include "brain/model/gpu_turns.h"
#include "ear/engine/gpu_turn_gate.h"
#include "ear/engine/mlx_a8_check.h"
#include "tests/support/ear_files.h"
#include "tests/support/sound_tflite_model.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_files_fixture.h"
#include "tests/support/voice_loop_rig.h"
#include "voice/smart_turn/smart_turn_ggml.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::VoiceFolder;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VoiceStack, LoadsWithASummaryAndRefusesMissingFiles) {
  VoiceFolder folder;
  std::vector<std::string> lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };

  // Refusals come before any model loads.
  const fs::path decoder = folder.files.ear_dir / "decoder.gguf";
  fs::rename(decoder, folder.files.ear_dir / "moved.gguf");
  EXPECT_EQ(error_of([&] { load_voice(folder.files, test::voice_setup_silero(), log); }),
            "Missing the ear's model file (" + decoder.generic_string() + ")");
  fs::rename(folder.files.ear_dir / "moved.gguf", decoder);
  EXPECT_EQ(error_of([&] { load_voice(folder.files, nullptr, log); }), "The voice needs Silero (resources/a0.dat)");
  VoiceFiles no_map = folder.files;
  no_map.yamnet_classes = folder.dir.path() / "none.dat";
  EXPECT_EQ(error_of([&] { load_voice(no_map, test::voice_setup_silero(), log); }),
            "Missing the YAMNet class map (" + no_map.yamnet_classes.generic_string() + ")");
  EXPECT_TRUE(lines.empty());

  const std::shared_ptr<VoiceStack> stack = load_voice(folder.files, test::voice_setup_silero(), log);
  ASSERT_TRUE(stack->ear);
  ASSERT_TRUE(stack->yamnet);
  EXPECT_EQ(stack->class_names.size(), 521U);
  const std::regex form(
      R"(ear \S+ \(decoder\.gguf(, 8-bit [^,]+)?, kv \S+, \d+ ms(, fp32 gemm)?\), smart-turn (.+) \(\d+ ms\), yamnet, silero)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stack->summary, m, form)) << stack->summary;
  const std::string label = m[3];
  if (stack->smart_turn_ggml) {
    EXPECT_EQ(label, stack->smart_turn_ggml->device_name() + " ggml");
  } else {
    EXPECT_EQ(label, "cpu onnxruntime");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Native preview: SmartTurn stays on the CPU (", 0), 0U);
  }

  // The predictor scores a block in 0..1 and answers nothing once cancelled.
  test::VoiceLoopRig rig;
  rig.frames(0.1, 50);
  const audio::AudioBlock block = rig.pool.snapshot(rig.ring, 0, 16'000, 0, nullptr).value();
  const SmartTurnPredictor predict = predict_of(*stack);
  const std::optional<float> p = predict(block, nullptr);
  ASSERT_TRUE(p);
  EXPECT_GE(*p, 0.0F);
  EXPECT_LE(*p, 1.0F);
  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(predict(block, &cancelled));
}

TEST(VoiceStack, AnEarDecoderFromTheEnvironmentSkipsTheChoice) {
  VoiceFolder folder;
  fs::create_directories(folder.files.a8_marker.parent_path());
  { std::ofstream(folder.files.a8_marker) << "Other device\n"; }
  const test::ScopedEnv decoder("PIMLET_EAR_DECODER", (folder.files.ear_dir / "decoder.gguf").string());
  const std::shared_ptr<VoiceStack> stack = load_voice(folder.files, test::voice_setup_silero(), {});
  EXPECT_NE(stack->summary.find("(decoder.gguf, kv "), std::string::npos) << stack->summary;
  EXPECT_TRUE(fs::exists(folder.files.a8_marker)) << "no self-test ran";
}

TEST(VoiceStack, GuardedEightBitSelfTest) {
  test::EarTempDir dir;
  const fs::path marker = dir.path() / "sub" / "marker.pending";
  const auto read = [&] {
    std::ifstream in(marker);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // An earlier run died inside the test on this device: skipped, the marker stays as it was.
  fs::create_directories(marker.parent_path());
  { std::ofstream(marker) << "CPU\nleft by the crash\n"; }
  const ear::MlxA8Check skipped = ear::run_guarded_a8_self_test(nullptr, marker);
  EXPECT_FALSE(skipped.passed);
  EXPECT_EQ(skipped.device, "CPU");
  EXPECT_EQ(skipped.reason,
            "an earlier 8-bit self-test on CPU never finished (the process ended inside it), so this "
            "build leaves it out (" +
                marker.generic_string() + ")");
  EXPECT_EQ(skipped.one_column_error, -1);
  EXPECT_EQ(skipped.elapsed_ms, 0);
  EXPECT_EQ(read(), "CPU\nleft by the crash\n");

  // A marker naming another device: the test runs (and ends normally), the marker is gone.
  { std::ofstream(marker) << "Vulkan0\n"; }
  const ear::MlxA8Check ran = ear::run_guarded_a8_self_test(nullptr, marker);
  EXPECT_EQ(ran.reason.find("an earlier 8-bit self-test"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
  // No marker folder yet: made for the run.
  fs::remove_all(marker.parent_path());
  ear::run_guarded_a8_self_test(nullptr, marker);
  EXPECT_TRUE(fs::exists(marker.parent_path()));
}

TEST(VoiceStack, GateHooksOutliveTheStack) {
  auto stack = std::make_shared<VoiceStack>();
  gate_brain_with(*stack);

  // A transcription waiting at the gate holds the brain's enter until it is free.
  stack->gate->voice_claim();
  auto brain = std::async(std::launch::async, [] { return llama::take_gpu_turn(); });
  EXPECT_EQ(brain.wait_for(50ms), std::future_status::timeout);
  stack->gate->voice_release();
  const std::shared_ptr<const llama::GpuTurns> turn = brain.get();
  ASSERT_TRUE(turn);

  // The decode under way leaves after the stack is gone: its hook still holds the gate.
  stack.reset();
  turn->leave();
  EXPECT_FALSE(llama::take_gpu_turn()) << "the destructor removed the hooks";
}

}  // namespace
}  // namespace pimlet::win
