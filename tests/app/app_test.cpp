/*
 * Tests the App's choice helpers, the page bridge and the App itself on an AppRig loop. Tests that
 * need a running host poll origin() on the loop, act once it is set, and quit from the loop. Tests
 * that need no host give a factory that throws, so the loader's failure ends the run. A 20-second
 * timeout quitting with 9 guards each wait for the loader. One test reruns another in a child
 * process with automation switched on and reads what it prints.
 */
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
#include "tests/app/app_rig.h"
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
  // Integration lowers the choice, a name without a recognised model number falls back to low, and
  // 8ull << 30 is 8 GiB of dedicated memory.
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
  // NaN is assigned after construction, as its own member.
  object["nan"] = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* key;
    std::optional<bool> expected;
  } cases[] = {{"t", true}, {"one", true}, {"zero", false}, {"nan", true}, {"text", std::nullopt},
               {"null", std::nullopt}, {"missing", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(json_optional_bool(object, c.key), c.expected) << c.key;
  // A value that is not an object gives nothing for any key.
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
  // Hearing does not count while the microphone state is off.
  EXPECT_EQ(microphone.activity(), 0);
  microphone.state = "on";
  microphone.set_hearing(true);
  EXPECT_EQ(std::string(microphone_activity_name(microphone.activity())), "active");
  microphone.state = "paused";
  EXPECT_EQ(microphone.label(), "Microphone paused");
}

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
  // Guard against a hung loader: it quits with 9, which the exit-code check would catch.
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
    // The second quit must change neither the exit code nor the log; both are checked below.
    app->quit(3);  // a second request is ignored
  };
  rig.loop.post(*check);
  rig.loop.run();
  // Cancels the guard so it cannot fire after the loop has ended.
  rig.loop.cancel(poll);
  // The path is saved before the App is destroyed, since the file goes with it.
  const fs::path url_file = app->url_file();
  EXPECT_EQ(app->exit_code(), 0);
  app.reset();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(health.find("\"brain\":true,\"tts\":true"), std::string::npos) << health;
  EXPECT_EQ(url_text.rfind("http://127.0.0.1:", 0), 0u) << url_text;
  EXPECT_NE(url_text.find("/face/#token="), std::string::npos) << url_text;
  // Only the owner may read or write the file holding the token.
  EXPECT_EQ(url_perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(url_file));
  const std::size_t quitting = err.find("Native preview: quitting (0)\n");
  const std::size_t shutdown = err.find("Native preview: shutdown: page flush ");
  ASSERT_NE(quitting, std::string::npos) << err;
  ASSERT_NE(shutdown, std::string::npos) << err;
  // The quitting line must come before the shutdown's page flush.
  EXPECT_LT(quitting, shutdown);
  EXPECT_EQ(err.find("quitting (3)"), std::string::npos);
  EXPECT_EQ(err.find("(timed out)"), std::string::npos);
  EXPECT_NE(err.find("Native preview: serving http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(err.find("token="), std::string::npos) << "the voice token never reaches the log";
  EXPECT_NE(err.find("Native preview: rendering starts at low on NVIDIA GeForce GTX 1080 (0 bytes dedicated)\n"),
            std::string::npos);
  // The seam record lists both host parts, in this order.
  EXPECT_EQ(rig.record.log->names(), (std::vector<std::string>{"game host", "conversation"}));
  // The quality chosen from the probe was saved to the preferences file.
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
  // Blocks the loader's assembly until the App is gone, so the loader is still running when the
  // App is destroyed.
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

  // Command 8 sets the quality to high, which sends one page script.
  app.on_menu_command(8);
  EXPECT_EQ(app.prefs().quality(), "high");
  app.bar.shown = true;
  app.push_bar_state();
  // A second push with the same bar state sends nothing, so the count stays at 1.
  app.push_bar_state();
  EXPECT_EQ(app.counters().bar_sends, 1u);
  const bool automation = automation_enabled();
  // Commands 1 and 2 toggle the microphone and the mute. In automation mode only the overrides
  // change, so the stored preferences keep their values.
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
  // This line is read by AutomationTest's child run below.
  std::printf("automation=%d microphone=%d muted=%d\n", automation ? 1 : 0, app.prefs().microphone_enabled() ? 1 : 0,
              app.prefs().audio_muted() ? 1 : 0);
}

// In automation mode the commands flip only the overrides: the stored settings stay.
TEST(AppTest, AutomationCommandsLeaveThePreferences) {
  // Runs this binary again, filtered to CommandsAndPageScripts, with PIMLET_AUTOMATION set to 1.
  const auto run = test::run_self({"--gtest_filter=AppTest.CommandsAndPageScripts"}, {{"PIMLET_AUTOMATION", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The stored preferences were left alone: microphone on, audio not muted.
  EXPECT_NE(run.output.find("automation=1 microphone=1 muted=0"), std::string::npos) << run.output;
}

TEST(PageBridgeTest, OriginRules) {
  const std::string origin = "http://127.0.0.1:8123";
  // Navigation accepts the bare origin with a query or fragment. A message also needs a path. A
  // longer port that starts with the same digits is refused.
  const struct {
    const char* uri;
    bool navigation;
    bool message;
  } cases[] = {
      {"http://127.0.0.1:8123", true, false},  // a message needs a document path
      {"http://127.0.0.1:8123/", true, true},
      {"http://127.0.0.1:8123/face/index.html", true, true},
      {"http://127.0.0.1:8123?x=1", true, false},
      {"http://127.0.0.1:8123#token=1", true, false},
      {"http://127.0.0.1:81234/", false, false},  // another port that begins the same way
      {"http://127.0.0.1:8124/", false, false},
      {"https://127.0.0.1:8123/", false, false},
      {"http://localhost:8123/", false, false},
      {"http://127.0.0.1:812", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_origin(origin, c.uri), c.navigation) << c.uri;
    EXPECT_EQ(message_source_ok(origin, c.uri), c.message) << c.uri;
    // An empty origin matches nothing.
    EXPECT_FALSE(on_origin("", c.uri)) << c.uri;
  }
}

TEST(PageBridgeTest, WebViewHostPolicy) {
  std::vector<std::string> seen;
  WebViewHost::Events events;
  events.on_navigation_starting = [&](bool binding) { seen.push_back(binding ? "start binding" : "start"); };
  events.on_navigation_completed = [&](bool binding, bool ok) {
    seen.push_back(std::string(binding ? "done binding" : "done") + (ok ? "" : " failed"));
  };
  events.on_message = [&](const std::string& json) { seen.push_back("message " + json); };
  events.on_microphone_permission = [&](bool allowed) { seen.push_back(allowed ? "mic yes" : "mic no"); };
  WebViewHost host({}, events);

  // Before the server is up only the one placeholder navigation after show_placeholder passes.
  EXPECT_FALSE(host.decide_navigation("about:blank"));
  host.show_placeholder();
  EXPECT_TRUE(host.decide_navigation("about:blank"));
  EXPECT_FALSE(host.decide_navigation("data:text/html,x"));
  host.navigation_finished(true);
  host.set_origin("http://127.0.0.1:8123");
  EXPECT_TRUE(host.decide_navigation("http://127.0.0.1:8123/face/"));
  EXPECT_FALSE(host.decide_navigation("http://127.0.0.1:81230/face/"));
  host.navigation_finished(false);
  // Two navigations passed (the placeholder and the origin page) and three were refused.
  EXPECT_EQ(host.counters().navigations, 2u);
  EXPECT_EQ(host.counters().navigations_cancelled, 3u);

  // The bare origin has no path, so this message is dropped.
  host.receive_message("http://127.0.0.1:8123", "{\"type\":\"a\"}");
  host.receive_message("http://127.0.0.1:8123/face/", "{\"type\":\"b\"}");
  EXPECT_EQ(host.counters().received, 2u);
  EXPECT_EQ(host.counters().dropped_origin, 1u);
  EXPECT_EQ(host.counters().accepted, 1u);

  const struct {
    const char* uri;
    bool audio, video, allowed;
  } media[] = {{"http://127.0.0.1:8123/face/", true, false, true},
               {"http://127.0.0.1:8123/face/", true, true, false},
               {"http://127.0.0.1:8123/face/", false, true, false},
               {"http://127.0.0.1:9/face/", true, false, false}};
  // Only audio-only requests from the origin are allowed.
  for (const auto& m : media) EXPECT_EQ(host.decide_user_media(m.uri, m.audio, m.video), m.allowed) << m.uri;
  WebViewHost::Options automation_options;
  automation_options.automation = true;
  WebViewHost automated(automation_options, events);
  automated.set_origin("http://127.0.0.1:8123");
  // In automation mode the microphone is refused even on the origin.
  EXPECT_FALSE(automated.decide_user_media("http://127.0.0.1:8123/face/", true, false));

  const std::vector<std::string> expected{"start binding",  "done binding", "start", "done failed",
                                          "message {\"type\":\"b\"}", "mic yes", "mic no", "mic no", "mic no"};
  EXPECT_EQ(seen, expected);
  // Without a page a script's completion comes at once with the invalid-state code.
  long code = 0;
  host.execute("1", [&](long c, const std::string&) { code = c; });
  // The completion comes synchronously, and no execute is counted.
  EXPECT_EQ(static_cast<unsigned long>(code), 0x8007139Ful);
  EXPECT_EQ(host.counters().executes, 0u);
  EXPECT_TRUE(host.flush(2000));
}

TEST(PageBridgeTest, HostScriptsAndTheRouter) {
  AppRig rig;
  auto options = rig.options();
  options.factory = [](const HostContext&) -> HostParts { throw std::runtime_error("no host needed"); };
  testing::internal::CaptureStderr();
  App app(std::move(options), rig.loop);
  app.run_script = [&](const std::string& script) { rig.scripts.push_back(script); };
  const bool automation = automation_enabled();

  // Scripts 101 to 103 exist, and any other id throws.
  for (const int id : {101, 102, 103}) EXPECT_FALSE(App::load_host_script(id).empty()) << id;
  EXPECT_THROW(App::load_host_script(104), std::runtime_error);
  const std::string overlay = App::load_host_script(102);
  const std::string wrapped = app.wrap_host_script(overlay, true);
  // Builds the expected tail with the same %.0f formatting of since(), so the text matches
  // exactly.
  char tail[160];
  std::snprintf(tail, sizeof tail, "\n(\"\",\"\",{\"automation\":%s,\"binding\":true,\"since\":%.0f});",
                automation ? "true" : "false", app.since());
  EXPECT_EQ(wrapped, overlay + tail);

  // Rows show that enabled accepts a number but not a string, and only a boolean "over" counts as
  // hovering. Malformed, array-wrapped, unknown or non-string types send nothing.
  const struct {
    const char* message;
    std::vector<std::string> scripts;
  } cases[] = {
      {R"({"type":"microphone_setting","enabled":1})",
       {std::string("window.__client?.setMicrophoneEnabled(") + (automation ? "false" : "true") + ")"}},
      {R"({"type":"microphone_setting","enabled":"yes"})", {}},
      {R"({"type":"__host_pointer","over":1,"top":true})",
       {"window.__pimletHost&&window.__pimletHost.bar({shown:false,hot:-1,pressed:-1,maximized:false})"}},
      {R"({"type":"__host_pointer","over":true,"top":true})",
       {"window.__setControlsHovered?.(true)",
        "window.__pimletHost&&window.__pimletHost.bar({shown:true,hot:-1,pressed:-1,maximized:false})"}},
      {R"({"type":"audio_ready"})", {std::string("window.__setAudioMuted?.(") + (automation ? "true" : "false") + ")"}},
      {R"({"type":"client_ready"})",
       {std::string("window.__client?.setMicrophoneEnabled(") + (automation ? "false" : "true") + ")",
        "window.__client?.connect().catch(()=>{})"}},
      {R"({"type":"text_input","enabled":true})", {}},
      {R"({"type":"__automation","id":1,"action":"state"})", {}},
      {"not json", {}},
      {R"([{"type":"client_ready"}])", {}},
      {R"({"type":"mystery"})", {}},
      {R"({"type":7})", {}},
  };
  for (const auto& c : cases) {
    rig.scripts.clear();
    app.route_page_message(c.message);
    EXPECT_EQ(rig.scripts, c.scripts) << c.message;
  }
  EXPECT_EQ(app.prefs().text_input(), true);
  EXPECT_EQ(app.prefs().microphone_enabled(), true);
  EXPECT_EQ(app.counters().messages, std::size(cases));
  // Only the "mystery" row and the non-string type count as unknown.
  EXPECT_EQ(app.counters().unknown, 2u);  // "mystery" and a type that is not a string
  // Outside automation mode the automation request is dropped and counted, not answered.
  EXPECT_EQ(app.counters().automation_dropped, automation ? 0u : 1u);
  EXPECT_EQ(app.counters().automation_requests, automation ? 1u : 0u);
  // Only the row with "over":true sends a hover script.
  EXPECT_EQ(app.counters().hover_sends, 1u);

  // Hearing: "active" counts only while the microphone is on and the display not muted.
  const struct {
    const char* message;
    bool hearing;
  } hearing[] = {
      {R"({"type":"hearing","active":true})", false},  // the microphone is off
      {R"({"type":"microphone","state":"on"})", false},
      {R"({"type":"hearing","active":true})", true},
      {R"({"type":"hearing","muted":true})", false},
      {R"({"type":"hearing","active":true})", false},  // the display is muted
      {R"({"type":"hearing","muted":false})", false},
      {R"({"type":"hearing","active":1})", true},
      {R"({"type":"hearing","level":0.5})", true},
  };
  for (const auto& h : hearing) {
    app.route_page_message(h.message);
    // hearing must follow each message in turn.
    EXPECT_EQ(app.microphone().hearing, h.hearing) << h.message;
  }
  EXPECT_EQ(app.tray_tooltip(), "Pimlet \u00b7 Microphone on");

  rig.loop.run();  // the failed assembly ends the run
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace pimlet::win
