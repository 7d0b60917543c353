/*
 * These tests cover the pieces that assemble the host: reading the voice-activity weight file,
 * parsing the jar temperature, building the host's parts through seams, finding the speech models,
 * the KV default, the real seams and the GPU turn gate. Doubles from test::AppSeamRecord count the
 * conversations built and write each destruction into a shared DestroyLog. That log lets tests
 * check the teardown order, which is the game host before the conversation. Most failures are
 * compared as message text through failure_of.
 */
#include "app/make_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/silero_weights.h"
#include "brain/model/gpu_turns.h"
#include "platform/env_overlay.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/game_session_doubles.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/voice_files_fixture.h"
#include "tests/support/voice_loop_rig.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::AppHostFolder;

// Turns a std::exception into its message and a clean run into "(no error)", so table cases can
// compare errors as strings. Other thrown types are not caught.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SileroWeightsTest, RefusesBadFilesAndReadsLittleEndianFloats) {
  AppHostFolder folder;
  const fs::path file = folder.path() / "a0.dat";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"missing", [] {}, "Invalid native VAD resource"},
      {"empty", [&] { AppHostFolder::write_text(file, ""); }, "Invalid native VAD resource"},
      {"6 bytes", [&] { AppHostFolder::write_text(file, "abcdef"); }, "Invalid native VAD resource"},
      {"one float over 4 MiB", [&] { AppHostFolder::write_floats(file, std::vector<float>(4'194'308 / 4, 0.5f)); },
       "Invalid native VAD resource"},
      {"a NaN",
       [&] {
         AppHostFolder::write_floats(file, {1.0f, nan, 2.0f});
       },
       "Nonfinite native VAD weight"},
      {"an infinity", [&] { AppHostFolder::write_floats(file, {-inf}); }, "Nonfinite native VAD weight"},
      {"a folder", [&] { fs::create_directories(file); }, "Invalid native VAD resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case keeps the last case's file from leaking into the next
    // one; the "missing" case relies on this.
    fs::remove_all(file);
    c.make();
    EXPECT_EQ(failure_of([&] { read_vad_weights(file); }), c.error);
  }

  fs::remove_all(file);
  // Negative zero, a very small value and values near the float limits are all finite, so they
  // must round-trip exactly as little-endian floats.
  const std::vector<float> eight{0.0f, -1.5f, 3.25f, 1e-30f, -0.0f, 7.0f, 65504.0f, 1e30f};
  AppHostFolder::write_floats(file, eight);
  EXPECT_EQ(read_vad_weights(file), eight);
  // Eight sound floats pass the file's checks; the model then wants its whole layout.
  EXPECT_EQ(failure_of([&] { load_silero_weights(file); }), "Invalid VAD weights");

  // Exactly float_count finite floats is the smallest file load_silero_weights accepts, and the
  // model keeps all of them in its blob.
  std::vector<float> whole(SileroWeights::float_count, 0.01f);
  AppHostFolder::write_floats(file, whole);
  const auto model = load_silero_weights(file);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->weights().blob.size(), SileroWeights::float_count);
}

// Unset or empty input falls back to 1.0 silently, and so does a 32-digit string. Zero, negatives,
// values over 2, words and "nan" fall back with a log line. A leading number followed by other
// text counts, so " +1.5x" gives 1.5.
TEST(JarTemperatureTest, TakesOnlyNumbersUpToTwo) {
  const struct {
    std::optional<std::string> raw;
    double expected;
    bool logged;
  } cases[] = {
      {std::nullopt, 1.0, false},
      {"", 1.0, false},
      {"0", 1.0, true},
      {"-1", 1.0, true},
      {"2.5", 1.0, true},
      {"warm", 1.0, true},
      {"0.7", 0.7, false},
      {"2", 2.0, false},
      {" +1.5x", 1.5, false},
      {"nan", 1.0, true},
      {std::string(32, '1'), 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(unset)"));
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(jar_temperature(c.raw), c.expected);
    const std::string err = testing::internal::GetCapturedStderr();
    // A rejected value is logged with the raw text exactly as given.
    EXPECT_EQ(err, c.logged ? "Native preview: ignoring PIMLET_TEMPERATURE=" + *c.raw + "\n" : "");
  }
}

class MakeHostTest : public ::testing::Test {
 protected:
  AppHostFolder folder_;
  test::AppSeamRecord record_;
};

TEST_F(MakeHostTest, BuildsInOrderAndReportsReady) {
  // true gives a folder where the pocket models are present; the test with no speech models uses
  // false.
  const HostContext context = folder_.context(true);
  bool voice_built = false;
  // The voice seam is replaced with one whose factory builds no endpoint; its summary "no voices"
  // must show up in the log.
  record_.voice = [&] {
    voice_built = true;
    return HostSeams::Voice{
        [](const std::string&, VoiceEventSink, std::function<void()>) { return std::unique_ptr<VoiceEndpoint>(); },
        "no voices"};
  };
  testing::internal::CaptureStderr();
  auto parts = std::make_optional(make_host(context, test::app_test_seams(record_)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(voice_built);
  EXPECT_EQ(record_.conversations, 1);
  EXPECT_EQ(record_.game_dir, context.game_dir);
  ASSERT_NE(parts->conversation, nullptr);
  ASSERT_NE(parts->game_host, nullptr);
  EXPECT_TRUE(parts->voice_factory);
  EXPECT_TRUE(parts->brain_ready && parts->tts_ready && parts->asr_ready);
  // With every part ready, the status is the fixed ready text of 104 characters.
  EXPECT_EQ(parts->status_json.size(), 104u);
  EXPECT_EQ(parts->status_json, ready_status_json);
  EXPECT_NE(err.find("Native preview: voice models " + (context.models_dir / "pocket").string() + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("Native preview: jar temperature 1.00 (Mac default 1.00)\n"), std::string::npos);
  EXPECT_NE(err.find(": no voices\n"), std::string::npos);

  // Destroying the parts must free the game host before the conversation.
  parts.reset();
  EXPECT_EQ(record_.log->names(), (std::vector<std::string>{"game host", "conversation"}));
}

TEST_F(MakeHostTest, NoSpeechModelsStopsBeforeTheConversation) {
  const HostContext context = folder_.context(false);
  testing::internal::CaptureStderr();
  const std::string error = failure_of([&] { make_host(context, test::app_test_seams(record_)); });
  testing::internal::GetCapturedStderr();
  // The message names the models folder and the sub-folders it expected, and a conversation is
  // never built.
  EXPECT_EQ(error, "Pocket's models were not found in " + context.models_dir.string() +
                       " (expected pocket\\models and pocket\\voices; set PIMLET_MODELS)");
  EXPECT_EQ(record_.conversations, 0);

  // The option is taken as given, without looking.
  HostContext with_option = context;
  // A "pocket" option is returned as the pocket root even though the folder does not exist.
  with_option.options["pocket"] = (folder_.path() / "elsewhere").string();
  EXPECT_EQ(find_pocket_root(with_option), folder_.path() / "elsewhere");
}

TEST_F(MakeHostTest, FailingVoiceStepFreesGameHostThenConversation) {
  const HostContext context = folder_.context(true);
  // The voice step runs after the game host and conversation exist, so its failure must free both,
  // the game host first.
  record_.voice = []() -> HostSeams::Voice { throw std::runtime_error("voice models broken"); };
  testing::internal::CaptureStderr();
  const std::string error = failure_of([&] { make_host(context, test::app_test_seams(record_)); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "voice models broken");
  EXPECT_EQ(record_.log->names(), (std::vector<std::string>{"game host", "conversation"}));
}

// The overlay lives for the process, so each case runs in a fresh one.
TEST_F(MakeHostTest, KvUnifiedDefaultsToZeroAndKeepsTheUsersValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const HostContext context = folder_.context(false);
  const struct {
    std::optional<std::string> set;
    std::string expected;
  } cases[] = {{"1", "1"}, {std::nullopt, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    const test::ScopedEnv unified("PIMLET_LLAMA_KV_UNIFIED", c.set);
    // The child runs the assembly, which fails on the missing models, and then prints the
    // variable. The value is already in place, so the default of "0" is applied before the models
    // are checked, and a value the user set is kept.
    EXPECT_EXIT(
        {
          failure_of([&] { make_host(context, test::app_test_seams(record_)); });
          std::fprintf(stderr, "kv=%s\n", platform::env_lookup("PIMLET_LLAMA_KV_UNIFIED").value_or("-").c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "kv=" + c.expected + "\n");
  }
}

TEST_F(MakeHostTest, DefaultSeamsAreAllReal) {
  const HostContext context = folder_.context(true);
  const HostSeams seams = default_host_seams();
  // All three default seams are set.
  EXPECT_TRUE(seams.conversation && seams.game_host && seams.voice);
  // The game host lends the jar conversation itself; any other host is refused, not cast blindly.
  test::FakeConversationHost conversation;
  // A FakeConversationHost is not the jar conversation, so the game-host seam refuses it with this
  // message.
  EXPECT_EQ(failure_of([&] { seams.game_host(conversation, context.game_dir); }),
            "The game host needs the jar conversation");
}

// The game host owns the companion it borrows the jar through, and lets it go with itself.
TEST_F(MakeHostTest, GameHostOwnsItsCompanion) {
  struct Companion : test::ScriptedGameCompanion {
    explicit Companion(std::shared_ptr<test::DestroyLog> log) : log(std::move(log)) {}
    // The companion records its own destruction, which shows when the game host lets it go.
    ~Companion() override { log->add("companion"); }
    std::shared_ptr<test::DestroyLog> log;
  };
  // A null companion is refused before anything is built.
  EXPECT_EQ(failure_of([&] { make_game_host(nullptr, folder_.path()); }), "The game host needs a companion");
  auto game = make_game_host(std::make_unique<Companion>(record_.log), folder_.path());
  EXPECT_FALSE(game->active());
  // While the game host lives, its companion has not been destroyed.
  EXPECT_TRUE(record_.log->names().empty());
  game.reset();
  EXPECT_EQ(record_.log->names(), std::vector<std::string>{"companion"});
}

// The voice step loads the stack, gates the brain's decodes with it and keeps it alive in the factory.
TEST_F(MakeHostTest, VoiceStepGatesTheBrainWhileTheFactoryLives) {
  const HostSeams seams = default_host_seams();
  test::VoiceFolder voice;
  const fs::path decoder = voice.files.ear_dir / "decoder.gguf";
  // With the ear's decoder moved away, the voice step must fail, name the missing path and install
  // no GPU gate.
  fs::rename(decoder, voice.files.ear_dir / "moved.gguf");
  EXPECT_EQ(failure_of([&] { seams.voice(voice.files, test::voice_setup_silero(), [](std::string_view) {}); }),
            "Missing the ear's model file (" + decoder.generic_string() + ")");
  // take_gpu_turn returns empty when no gate is installed.
  EXPECT_FALSE(llama::take_gpu_turn());
  fs::rename(voice.files.ear_dir / "moved.gguf", decoder);

  // Kept in an optional so the factory can be dropped while an endpoint it made stays alive.
  std::optional<HostSeams::Voice> built = seams.voice(voice.files, test::voice_setup_silero(), [](std::string_view) {});
  EXPECT_EQ(built->summary.rfind("ear ", 0), 0u) << built->summary;
  ASSERT_TRUE(built->factory);
  {
    // While the factory lives, the brain can take a GPU turn; leaving the turn gives it back for
    // the later checks.
    const auto turn = llama::take_gpu_turn();
    ASSERT_TRUE(turn) << "the brain's decodes take turns with the voice";
    turn->leave();
  }
  std::vector<std::string> sent;
  auto endpoint = built->factory("preview-host", [&](std::string_view text) { sent.emplace_back(text); }, {});
  // Opening the endpoint sends a hello first, and it reports the Silero voice-activity model as
  // ready.
  endpoint->on_open(1, "{}");
  ASSERT_FALSE(sent.empty());
  const auto hello = nlohmann::json::parse(sent.front());
  EXPECT_EQ(hello.value("type", ""), "hello");
  EXPECT_EQ(hello.at("silero").at("ready"), true);

  // Dropping the factory must not remove the gate while an endpoint still holds the voice stack.
  built.reset();
  {
    const auto turn = llama::take_gpu_turn();
    ASSERT_TRUE(turn) << "an endpoint still holds the stack";
    turn->leave();
  }
  endpoint.reset();
  EXPECT_FALSE(llama::take_gpu_turn()) << "the last holder removed the gate";
}

}  // namespace
}  // namespace pimlet::win
