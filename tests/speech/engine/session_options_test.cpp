/*
 * Tests the ONNX Runtime session option builders. It covers the config entries driven by
 * PIMLET_POCKET_X64QUANTPRECISION and PIMLET_POCKET_SPIN, the engine's own intra-op threads under
 * PIMLET_POCKET_THREAD_PRIORITY, profile files per model name, the provider list and widen_path.
 * Every options object is also used to create and run plain_add, so a bad entry would fail at
 * session creation or run. Thread counts are read in a child process started by run_self and
 * parsed from what it prints.
 */
#include "speech/engine/session_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/speech_fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::pocket_tts {
namespace {

namespace fs = std::filesystem;

// Runs plain_add once in a session made with these options; the session is gone on return.
void run_plain_add(Ort::SessionOptions& options) {
  // plain_add adds 1 to its input x and returns y, so the last element, 6, must come out as 7. The
  // input tensor points into x, which outlives the run.
  Ort::Session session(ort_environment(), test::speech_model("plain_add").c_str(), options);
  std::array<float, 6> x{1, 2, 3, 4, 5, 6};
  const std::array<std::int64_t, 2> shape{2, 3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].GetTensorData<float>()[5], 7.0f);
}

TEST(PocketSessionOptions, ConfigurationEntriesFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> quant, spin;
    bool quant_set, spin_off;
  };
  // Only exactly "0" changes anything: it drops the quant-precision entry and sets allow_spinning
  // to "0". "00", "", "0 " and "word" behave like an unset variable.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, false}, {"1", "1", true, false},   {"00", "word", true, false},
      {"0", "0", false, true},                   {"", "", true, false},     {"0 ", "00", true, false},
  };
  const Config config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quant.value_or("unset") + " / " + c.spin.value_or("unset"));
    test::ScopedEnv quant("PIMLET_POCKET_X64QUANTPRECISION", c.quant);
    test::ScopedEnv spin("PIMLET_POCKET_SPIN", c.spin);
    for (const bool encoder : {false, true}) {
      // The options start empty: the encoder builder fills them in place, while the main builder
      // returns a new object.
      Ort::SessionOptions options{nullptr};
      if (encoder) {
        make_encoder_session_options(config, options, 2, "mimi_encoder");
      } else {
        options = make_session_options(config, 2, "flow_lm_flow");
      }
      EXPECT_EQ(options.HasConfigEntry("session.x64quantprecision"), c.quant_set);
      if (c.quant_set) {
        EXPECT_EQ(options.GetConfigEntry("session.x64quantprecision"), "1");
      }
      EXPECT_EQ(options.HasConfigEntry("session.intra_op.allow_spinning"), c.spin_off);
      if (c.spin_off) {
        EXPECT_EQ(options.GetConfigEntry("session.intra_op.allow_spinning"), "0");
      }
      run_plain_add(options);
    }
  }
}

// In a child: a three-thread session, made, run and released, then the engine's thread counts.
TEST(PocketSessionOptionsChild, ThreadPool) {
  // The session lives in an inner scope so its pool is released before the counts are read; the
  // printed line is parsed by the parent test.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of PocketSessionOptions tests";
  {
    auto options = make_session_options(Config{}, 3, "flow_lm_main");
    run_plain_add(options);
  }
  const auto counts = pocket_thread_counts();
  std::printf("started=%llu joined=%llu\n", static_cast<unsigned long long>(counts.started),
              static_cast<unsigned long long>(counts.joined));
}

// Values 2 and 9 make the engine start its own pool threads, while 10, 0 and unset leave none
// started. Each case runs in a fresh child process with the variable set or removed.
TEST(PocketSessionOptions, ThreadPriorityTwoRunsThePoolOnTheEnginesThreads) {
  struct Case {
    std::optional<std::string> value;
    bool own_threads;
  };
  for (const auto& c : std::vector<Case>{{"2", true}, {"9", true}, {"10", false}, {std::nullopt, false}, {"0", false}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    const auto child = c.value ? test::run_self({"--gtest_filter=PocketSessionOptionsChild.ThreadPool"},
                                                {{"PIMLET_POCKET_THREAD_PRIORITY", *c.value}})
                               : test::run_self({"--gtest_filter=PocketSessionOptionsChild.ThreadPool"}, {},
                                                {"PIMLET_POCKET_THREAD_PRIORITY"});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    unsigned long long started = 0, joined = 0;
    const auto at = child.output.find("started=");
    ASSERT_NE(at, std::string::npos) << child.output;
    ASSERT_EQ(std::sscanf(child.output.c_str() + at, "started=%llu joined=%llu", &started, &joined), 2);
    // Three intra-op threads are the caller and two pool workers.
    EXPECT_EQ(started, c.own_threads ? 2u : 0u);
    // Every thread the engine started must have been joined once its session is gone.
    EXPECT_EQ(joined, started);
  }
}

// An empty profile_dir must leave the options alone, so even empty options do not throw. Both "/"
// and "\\" in the folder name must create nested folders, and each session writes one file whose
// name starts with its model name.
TEST(PocketSessionOptions, ProfilesEachSessionUnderTheFolderAndItsModelName) {
  test::SpeechTempDir dir;
  Config config;
  Ort::SessionOptions untouched{nullptr};  // an empty folder setting must not use the options at all
  EXPECT_NO_THROW(enable_session_profiling(config, untouched, "none"));
  config.profile_dir = dir.path().string() + "/one/two\\three";
  {
    auto options = make_session_options(config, 1, "flow_lm_main");
    run_plain_add(options);
    Ort::SessionOptions encoder{nullptr};
    make_encoder_session_options(config, encoder, 1, "mimi_encoder");
    run_plain_add(encoder);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "one"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "one" / "two"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config.profile_dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(names[0].rfind("flow_lm_main", 0), 0u) << names[0];
  EXPECT_EQ(names[1].rfind("mimi_encoder", 0), 0u) << names[1];
}

TEST(PocketSessionOptions, ListsTheCpuProviderAndPassesPathsThrough) {
  const auto providers = list_execution_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  // A path with non-ASCII UTF-8 bytes must come back byte for byte unchanged.
  EXPECT_EQ(widen_path("voices/\xc3\xa9t\xc3\xa9.wav"), "voices/\xc3\xa9t\xc3\xa9.wav");
}

}  // namespace
}  // namespace pimlet::pocket_tts
