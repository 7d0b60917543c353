#include "app/app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/automation.h"
#include "app/make_host.h"
#include "platform/main_loop.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::AppHostFolder;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AppChoicesTest, QualityFromTheAdapter) {
  const struct {
    const char* name;
    bool integrated;
    std::optional<std::uint64_t> dedicated;
    std::string expected;
  } cases[] = {
      {"NVIDIA GeForce RTX 4060 Laptop GPU", true, 8ull << 30, "medium"},
      {"NVIDIA GeForce GTX 1080", false, 8ull << 30, "low"},
      {"NVIDIA RTX A2000", false, 6ull << 30, "low"},
      {"Some Card", false, 16ull << 30, "medium"},
      {"Some Card", true, 16ull << 30, "low"},
      {"NVIDIA GeForce RTX 30600", false, std::nullopt, "low"},  // five digits is no model number
      {"", false, std::nullopt, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemProbe probe;
    probe.adapter_name = c.name;
    probe.integrated = c.integrated;
    probe.vram_dedicated = c.dedicated;
    EXPECT_EQ(choose_quality(probe), c.expected);
  }
}

TEST(AppChoicesTest, JsonOptionalBoolAndEnvNumber) {
  nlohmann::json object = {{"t", true}, {"one", 1}, {"zero", 0.0}, {"text", "1"}, {"null", nullptr}};
  object["nan"] = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* key;
    std::optional<bool> expected;
  } cases[] = {{"t", true}, {"one", true}, {"zero", false}, {"nan", true}, {"text", std::nullopt},
               {"null", std::nullopt}, {"missing", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(json_optional_bool(object, c.key), c.expected) << c.key;
  EXPECT_EQ(json_optional_bool(nlohmann::json::array({true}), "0"), std::nullopt);

  const struct {
    std::optional<std::string> raw;
    std::optional<double> expected;
  } numbers[] = {{std::nullopt, std::nullopt}, {"", std::nullopt},       {"12.5s", 12.5}, {" -3", -3.0},
                 {"x", std::nullopt},          {std::string(32, '1'), std::nullopt}};
  for (const auto& n : numbers) {
    const test::ScopedEnv variable("PIMLET_APP_NUMBER_PROBE", n.raw);
    EXPECT_EQ(env_number("PIMLET_APP_NUMBER_PROBE"), n.expected) << n.raw.value_or("(unset)");
  }

  MicrophoneStatus microphone;
  EXPECT_EQ(microphone.label(), "Microphone off");
  microphone.set_hearing(true);
  EXPECT_EQ(microphone.activity(), 0);
  microphone.state = "on";
  microphone.set_hearing(true);
  EXPECT_EQ(std::string(microphone_activity_name(microphone.activity())), "active");
  microphone.state = "paused";
  EXPECT_EQ(microphone.label(), "Microphone paused");
}

// An App over a temporary install, its host built from doubles.
struct AppRig {
  AppHostFolder folder;
  test::AppSeamRecord record;
  test::PortBlocker taken_port;
  test::ScopedEnv port{"PIMLET_NATIVE_PORT", std::to_string(taken_port.port())};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  platform::MainLoop loop;
  std::vector<std::string> scripts;

  App::Options options() {
    App::Options o;
    o.automation = automation_enabled();
    o.loader_context = folder.context(true);
    o.paths.exe_dir = o.loader_context.exe_dir;
    o.paths.data_dir = o.loader_context.data_dir;
    o.paths.preferences_file = o.paths.data_dir / "preferences.json";
    o.paths.resources_dir = o.loader_context.resources_dir;
    o.web_root = folder.path() / "web";
    AppHostFolder::write_text(o.web_root / "face" / "index.html", "<p>jar</p>");
    AppHostFolder::write_floats(o.paths.resources_dir / "a0.dat",
                                std::vector<float>(SileroWeights::float_count, 0.0f));
    o.factory = [this](const HostContext& context) { return make_host(context, test::app_test_seams(record)); };
    o.quality_probe = [] {
      SystemProbe probe;
      probe.adapter_name = "NVIDIA GeForce GTX 1080";
      return probe;
    };
    return o;
  }
};

TEST(AppTest, ServesTheJarAndQuitsInOrder) {
  AppRig rig;
  testing::internal::CaptureStderr();
  std::optional<App> app;
  app.emplace(rig.options(), rig.loop);
  // Quit as soon as the page is served, from the loop, as a signal would.
  std::string health, url_text;
  fs::perms url_perms{};
  std::thread client;
  rig.loop.add_timeout(1, [] {});
  const std::uint32_t poll = rig.loop.add_timeout(20'000, [&] { app->quit(9); });  // a hung loader
  auto check = std::make_shared<std::function<void()>>();
  *check = [&] {
    if (app->origin().empty()) {
      rig.loop.add_timeout(10, [check] { (*check)(); });
      return;
    }
    const std::string port = app->origin().substr(app->origin().rfind(':') + 1);
    health = test::http_exchange(std::stoi(port), "GET /health HTTP/1.1\r\nHost: " + app->origin().substr(7) +
                                                      "\r\nConnection: close\r\n\r\n")
                 .body;
    url_text = read_text(app->url_file());
    url_perms = fs::status(app->url_file()).permissions();
    app->quit(0);
    app->quit(3);  // a second request is ignored
  };
  rig.loop.post(*check);
  rig.loop.run();
  rig.loop.cancel(poll);
  const fs::path url_file = app->url_file();
  EXPECT_EQ(app->exit_code(), 0);
  app.reset();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(health.find("\"brain\":true,\"tts\":true"), std::string::npos) << health;
  EXPECT_EQ(url_text.rfind("http://127.0.0.1:", 0), 0u) << url_text;
  EXPECT_NE(url_text.find("/face/#token="), std::string::npos) << url_text;
  EXPECT_EQ(url_perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(url_file));
  const std::size_t quitting = err.find("Native preview: quitting (0)\n");
  const std::size_t shutdown = err.find("Native preview: shutdown: page flush ");
  ASSERT_NE(quitting, std::string::npos) << err;
  ASSERT_NE(shutdown, std::string::npos) << err;
  EXPECT_LT(quitting, shutdown);
  EXPECT_EQ(err.find("quitting (3)"), std::string::npos);
  EXPECT_EQ(err.find("(timed out)"), std::string::npos);
  EXPECT_NE(err.find("Native preview: serving http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(err.find("token="), std::string::npos) << "the voice token never reaches the log";
  EXPECT_NE(err.find("Native preview: rendering starts at low on NVIDIA GeForce GTX 1080 (0 bytes dedicated)\n"),
            std::string::npos);
  EXPECT_EQ(rig.record.log->names(), (std::vector<std::string>{"game host", "conversation"}));
  EXPECT_EQ(Preferences::load(rig.folder.path() / "data" / "preferences.json").quality(), "low");
}

TEST(AppTest, LateLoaderResultIsFreedUnread) {
  AppRig rig;
  auto options = rig.options();
  // The assembly waits until the App is gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool app_gone = false;
  auto inner = options.factory;
  options.factory = [&, inner](const HostContext& context) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return app_gone; });
    return inner(context);
  };
  testing::internal::CaptureStderr();
  auto app = std::make_unique<App>(std::move(options), rig.loop);
  EXPECT_TRUE(app->loader_running());
  app->quit(0);
  app.reset();  // detaches the running loader
  {
    const std::lock_guard lock(mutex);
    app_gone = true;
  }
  changed.notify_all();
  // The loader posts its result to a loop whose App is gone: run the loop until the host is freed.
  for (int i = 0; i < 2000 && rig.record.log->names().size() < 2; ++i) {
    rig.loop.add_timeout(5, [&] { rig.loop.quit(); });
    rig.loop.run();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.record.log->names(), (std::vector<std::string>{"game host", "conversation"}));
}

TEST(AppTest, CommandsAndPageScripts) {
  AppRig rig;
  auto options = rig.options();
  options.factory = [](const HostContext&) -> HostParts { throw std::runtime_error("no host needed"); };
  testing::internal::CaptureStderr();
  App app(std::move(options), rig.loop);
  app.run_script = [&](const std::string& script) { rig.scripts.push_back(script); };

  app.on_menu_command(8);
  EXPECT_EQ(app.prefs().quality(), "high");
  app.bar.shown = true;
  app.push_bar_state();
  app.push_bar_state();
  EXPECT_EQ(app.counters().bar_sends, 1u);
  const bool automation = automation_enabled();
  app.on_menu_command(1);
  app.on_menu_command(2);
  EXPECT_EQ(app.prefs().microphone_enabled(), automation);  // flipped from true outside automation
  EXPECT_EQ(app.prefs().audio_muted(), !automation);
  app.set_microphone_state("paused");
  EXPECT_EQ(app.tray_tooltip(), "Pimlet \u00b7 Microphone paused");
  // The loader's failure ends the run: 5 in automation mode, else 0 after the message.
  rig.loop.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.exit_code(), automation ? 5 : 0);
  EXPECT_NE(err.find("Native preview: no host needed\n"), std::string::npos) << err;

  std::vector<std::string> expected{
      "window.__setQuality && window.__setQuality('high')",
      "window.__pimletHost&&window.__pimletHost.bar({shown:true,hot:-1,pressed:-1,maximized:false})",
      "window.__client?.setMicrophoneEnabled(false)",
      std::string("window.__setAudioMuted?.(") + "true" + ")",
  };
  EXPECT_EQ(rig.scripts, expected);
  std::printf("automation=%d microphone=%d muted=%d\n", automation ? 1 : 0, app.prefs().microphone_enabled() ? 1 : 0,
              app.prefs().audio_muted() ? 1 : 0);
}

// In automation mode the commands flip only the overrides: the stored settings stay.
TEST(AppTest, AutomationCommandsLeaveThePreferences) {
  const auto run = test::run_self({"--gtest_filter=AppTest.CommandsAndPageScripts"}, {{"PIMLET_AUTOMATION", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("automation=1 microphone=1 muted=0"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace pimlet::win
