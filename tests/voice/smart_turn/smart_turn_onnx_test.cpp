/*
 * Tests the ONNX turn-end scorer: what create() refuses at load, the checks on the probability a
 * model returns, and cancellation through the shared atomic flag and through interrupt() from
 * another thread. It also tests the thread count derived from a fake sysfs tree. Models come from
 * the test models folder, or are generated as bytes into a temporary file that is removed right
 * after create() and before any score(), so scoring works from what create() loaded. score()
 * returns an optional: empty for a cancel, a value for a score, and an exception for a failure.
 */
#include "voice/smart_turn/smart_turn_onnx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_onnx_file.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins the shared test models folder, the smart-turn subfolder and a file name; the file need not
// exist, as the missing-model case shows.
std::string model(const char* name) { return (test::test_models_dir() / "smart-turn" / name).string(); }

// Steps of the slow model's loop: about a second on one core.
constexpr int kSlowSteps = 2000;

// Passes only when run() throws Error with exactly the given message; no throw, or a
// std::exception of another type, is recorded as a failure labelled with name.
template <class Error>
void expect_error(const std::function<void()>& run, const std::string& message, const std::string& name) {
  try {
    run();
    ADD_FAILURE() << name << ": no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), message) << name;
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": other error " << e.what();
  }
}

TEST(SmartTurnOnnx, RefusesBadConfigurationsAndContracts) {
  // Each row gives a label, a path, a thread count and the exact invalid_argument message
  // expected. Thread counts 0 and 65 are refused with the empty path's message. A 0xFF byte never
  // occurs in UTF-8, and C0 AF is an overlong encoding of '/', so both paths get the UTF-8 message
  // rather than a missing-file error.
  const struct {
    const char* name;
    std::string path;
    unsigned threads;
    std::string message;
  } config[] = {
      {"no threads", model("random.onnx"), 0, "Invalid SmartTurn model/thread configuration"},
      {"65 threads", model("random.onnx"), 65, "Invalid SmartTurn model/thread configuration"},
      {"an empty path", "", 4, "Invalid SmartTurn model/thread configuration"},
      {"a byte 0xFF in the path", model("random\xFF.onnx"), 1, "SmartTurn model path is not UTF-8"},
      {"an overlong slash",
       "/tmp/\xC0\xAF"
       "random.onnx",
       1, "SmartTurn model path is not UTF-8"},
      {"an input named features", model("input-named-features.onnx"), 1, "Unexpected SmartTurn model tensor name"},
      {"1,000 frames", model("input-1000-frames.onnx"), 1, "Unexpected SmartTurn tensor dimensions"},
      {"two outputs", model("two-outputs.onnx"), 1, "SmartTurn requires one model input/output"},
      {"a float16 input", model("float16-input.onnx"), 1, "Unexpected SmartTurn tensor type/rank"},
  };
  for (const auto& c : config) {
    expect_error<std::invalid_argument>([&] { SmartTurnOnnx::create(c.path, c.threads); }, c.message, c.name);
  }
  // A missing file: the library's own message.
  try {
    SmartTurnOnnx::create(model("absent.onnx"), 1);
    ADD_FAILURE() << "a missing model loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.onnx"), std::string::npos) << e.what();
  }
}

TEST(SmartTurnOnnx, ScoresAndChecksTheAnswer) {
  const std::vector<float> speech(16'000, 0.1f);
  auto dynamic = SmartTurnOnnx::create(model("dynamic-batch.onnx"), 1);
  // A model with a dynamic batch dimension still loads, and it scores this input as 0.25.
  EXPECT_EQ(dynamic->score(speech.data(), speech.size(), nullptr), 0.25f) << "dynamic batches are accepted";

  // Both models load because their shapes fit; the output is checked at score(), where 1.2 and NaN
  // each throw runtime_error.
  for (const char* name : {"probability-1.2.onnx", "probability-nan.onnx"}) {
    auto bad = SmartTurnOnnx::create(model(name), 1);
    expect_error<std::runtime_error>([&] { bad->score(speech.data(), speech.size(), nullptr); },
                                     "Invalid SmartTurn probability", name);
  }

  auto real = SmartTurnOnnx::create(model("random.onnx"), 2);
  // A null pointer with zero samples is still scored, and the result must be a finite probability
  // in [0, 1].
  const auto silence = real->score(nullptr, 0, nullptr);
  ASSERT_TRUE(silence);
  EXPECT_TRUE(std::isfinite(*silence) && *silence >= 0.0f && *silence <= 1.0f) << *silence;
  // The flag is set before the call, so score() returns empty, neither a score nor an exception.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(real->score(speech.data(), speech.size(), &cancel));
  // The extractor's refusals pass through.
  const std::vector<float> loud(10, 2.0f);
  expect_error<std::invalid_argument>([&] { real->score(loud.data(), loud.size(), nullptr); },
                                      "SmartTurn PCM must be finite and normalized", "loud samples");
}

// ONNX Runtime never reads the cancel flag during a run: an interrupt from another thread stops a
// long run at its next node, and the run after it is whole again.
TEST(SmartTurnOnnx, AnInterruptStopsTheRunPartWay) {
  // Named by the clock: test programs of other build folders may run beside this one.
  const fs::path file = fs::temp_directory_path() / ("pimlet-voice-slow-smart-turn-" +
                                                     std::to_string(Clock::now().time_since_epoch().count()) + ".onnx");
  // kSlowSteps loop steps make one run long enough to be stopped part way.
  std::ofstream(file, std::ios::binary) << test::slow_smart_turn_onnx(kSlowSteps);
  auto slow = SmartTurnOnnx::create(file.string(), 1);
  // Removed at once: every score below runs on what create() already read.
  fs::remove(file);
  const std::vector<float> speech(16'000, 0.1f);
  std::atomic<bool> cancel{false};

  // A full uncancelled run gives both the reference score and the run time that the later delays
  // and limits are scaled from.
  const auto started = Clock::now();
  const auto whole = slow->score(speech.data(), speech.size(), &cancel);
  const auto whole_time = Clock::now() - started;
  ASSERT_TRUE(whole);
  ASSERT_GT(whole_time, 400ms) << "a run long enough to stop part way";

  // As the worker cancels: the flag, then the interrupt, from another thread while the run goes on.
  Clock::time_point cancelled_at;
  // The canceller sets the flag and then interrupts a fifth of the way in. For a 1 s run that is
  // at 200 ms, and score() must then return within 100 ms (a tenth of the run).
  std::thread canceller([&] {
    std::this_thread::sleep_for(whole_time / 5);
    cancelled_at = Clock::now();
    cancel.store(true);
    slow->interrupt(cancel);
  });
  // stderr is captured across the stopped run, which must log nothing.
  testing::internal::CaptureStderr();
  const auto stopped = slow->score(speech.data(), speech.size(), &cancel);
  const auto returned = Clock::now();
  const std::string log = testing::internal::GetCapturedStderr();
  canceller.join();
  EXPECT_FALSE(stopped) << "cancelled, not a score or a failure";
  EXPECT_LT(returned - cancelled_at, whole_time / 10);
  EXPECT_EQ(log, "") << "a cancel is not a model failure";

  // The stop does not stick, and an interrupt for another flag leaves this run alone.
  cancel.store(false);
  // other is a different flag that is already set; interrupt(other) must not stop a run that reads
  // cancel.
  std::atomic<bool> other{true};
  std::thread bystander([&] {
    std::this_thread::sleep_for(whole_time / 5);
    slow->interrupt(other);
  });
  // Equal to whole: after a stopped run and a cleared flag, the next run completes and gives the
  // same score.
  EXPECT_EQ(slow->score(speech.data(), speech.size(), &cancel), whole);
  bystander.join();

  // A run that fails on its own is still a failure, with the library's message.
  std::ofstream(file, std::ios::binary) << test::slow_smart_turn_onnx(1, true);
  auto broken = SmartTurnOnnx::create(file.string(), 1);
  fs::remove(file);
  try {
    broken->score(speech.data(), speech.size(), &cancel);
    ADD_FAILURE() << "a failed run scored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Gather"), std::string::npos) << e.what();
  }
}

// A fake sysfs tree: logical CPUs with their (package, core) and, for a hybrid processor, the list
// of the performance cores' logical CPUs.
fs::path fake_sysfs(const std::string& name, const std::vector<std::pair<int, int>>& cpus, const char* cpu_core) {
  // Any earlier tree of the same name is removed first, so CPUs from an earlier run cannot linger.
  const fs::path root = fs::temp_directory_path() / ("pimlet-voice-sysfs-" + name);
  fs::remove_all(root);
  // Logical CPU i gets cpuI/topology with its package and core ids; two CPUs sharing a pair are
  // threads of one core.
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const fs::path topology = root / "devices/system/cpu" / ("cpu" + std::to_string(i)) / "topology";
    fs::create_directories(topology);
    std::ofstream(topology / "physical_package_id") << cpus[i].first << "\n";
    std::ofstream(topology / "core_id") << cpus[i].second << "\n";
  }
  // Its name starts with cpu but has no number, so the topology reader has to skip it.
  fs::create_directories(root / "devices/system/cpu/cpufreq");  // not a CPU
  // With nullptr no cpu_core list is written, as on a processor without performance cores.
  if (cpu_core) {
    fs::create_directories(root / "devices/cpu_core");
    std::ofstream(root / "devices/cpu_core/cpus") << cpu_core << "\n";
  }
  return root;
}

TEST(SmartTurnOnnx, ThreadsFromTheCoreTopology) {
  std::vector<std::pair<int, int>> hybrid;  // 8 performance cores with two threads, 16 efficiency cores
  // Core ids 0..7 appear twice each as CPUs 0..15, then efficiency cores with ids 100..115 follow
  // as CPUs 16..31, so the list 0-15 names exactly the performance threads.
  for (int c = 0; c < 8; ++c) hybrid.push_back({0, c}), hybrid.push_back({0, c});
  for (int c = 0; c < 16; ++c) hybrid.push_back({0, 100 + c});
  // Two packages reuse core ids 0..2, so only the (package, core) pair separates the six cores;
  // core ids alone would give three.
  std::vector<std::pair<int, int>> twin_sockets;
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 3; ++c) twin_sockets.push_back({p, c});
  // Six cores give 4, twelve cores with 24 threads give 6, two cores give 2, and eight performance
  // cores give 6. A malformed cpu_core list gives 2, not a count from the topology.
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> cpus;
    const char* cpu_core;
    unsigned threads;
  } cases[] = {
      {"hybrid-8p-16e", hybrid, "0-15", 6},
      {"uniform-6", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, nullptr, 4},
      {"two-packages-same-core-ids", twin_sockets, nullptr, 4},
      {"uniform-12-with-threads",
       [] {
         std::vector<std::pair<int, int>> v;
         for (int c = 0; c < 24; ++c) v.push_back({0, c / 2});
         return v;
       }(),
       nullptr, 6},
      {"two-cores", {{0, 0}, {0, 1}}, nullptr, 2},
      {"malformed-core-list", hybrid, "0-x", 2},
  };
  for (const auto& c : cases) {
    const fs::path root = fake_sysfs(c.name, c.cpus, c.cpu_core);
    EXPECT_EQ(smart_turn_onnx_threads(root), c.threads) << c.name;
    fs::remove_all(root);
  }
  // An unreadable root also gives 2.
  EXPECT_EQ(smart_turn_onnx_threads("/nonexistent/sysfs"), 2u);
  // The real machine is only bounded, by the same 2 and 6 that every case above falls within.
  const unsigned here = smart_turn_onnx_threads();
  EXPECT_GE(here, 2u);
  EXPECT_LE(here, 6u);
}

}  // namespace
}  // namespace pimlet
