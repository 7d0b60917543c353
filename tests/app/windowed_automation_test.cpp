// The automation interface end to end: the test build of pimlet in automation mode with its jar window
// on a display (ctest runs this under xvfb-run; without a display it skips), and a page that asks
// through the injected automation script and sends what it got back over its voice socket, which the
// test host logs. Every wait has a deadline well inside the ctest timeout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/app/program_runner.h"
#include "tests/support/http_client.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

constexpr int page_deadline_ms = 30000;
constexpr int end_deadline_ms = 20000;
constexpr const char* report_line = "test host: page message report ";

// The page's report travels as the type of a voice-socket message: the test host logs the type.
constexpr const char* driver_page = R"(<!doctype html><html><body><script>
window.__client = { connect() { return Promise.resolve(); }, setMicrophoneEnabled() {} };
const ask = (action, extra) => window.__pimletAutomation.request(action, extra)
  .then((value) => value, (error) => ({ rejected: error.message }));
(async () => {
  const out = {};
  out.state = await ask('state');
  out.hide = await ask('hide');
  out.paw = await ask('paw');
  out.compact = [await ask('compact'), await ask('compact')];
  out.menuQuit = await ask('menu', { item: 'quit' });
  out.dance = await ask('dance');
  const socket = new WebSocket(window.__nativeVoiceURL);
  // The host's answer to a typed line says the report before it has arrived; then the page quits.
  socket.onopen = () => {
    socket.send(JSON.stringify({ type: 'report ' + JSON.stringify(out) }));
    socket.send(JSON.stringify({ type: 'text_message', text: 'reported' }));
  };
  socket.onmessage = async (event) => {
    if (typeof event.data !== 'string' || !event.data.includes('You said: reported') || out.quitting) return;
    out.quitting = true;
    const quit = await ask('quit');
    socket.send(JSON.stringify({ type: 'quit ' + JSON.stringify(quit) }));
  };
})();
</script></body></html>)";

TEST(WindowedAutomationTest, ADriverPageReadsTheStateAndQuits) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no DISPLAY: ctest runs this under xvfb-run";
  const fs::path built = test::pimlet_test_host_binary();
  if (built.empty()) GTEST_SKIP() << "PIMLET_TEST_BINARY_DIR is not set: run through ctest";
  const fs::path root = fs::temp_directory_path() / ("pimlet-automation-" + std::to_string(platform::current_process_id()));
  const fs::path binary = test::make_test_host_bundle(root, built);
  std::ofstream(root / "bundle" / "web" / "face" / "driver.html", std::ios::binary) << driver_page;
  fs::create_directories(root / "data");
  test::PortBlocker blocked;

  test::ProgramOptions o;
  o.set_env = {{"PIMLET_DATA_DIR", (root / "data").string()},
               {"PIMLET_MODELS", (root / "models").string()},
               {"XDG_RUNTIME_DIR", (root / "run").string()},
               {"PIMLET_NATIVE_PORT", std::to_string(blocked.port())},
               {"PIMLET_AUTOMATION", "1"},
               {"PIMLET_PREVIEW_PAGE", "/face/driver.html"},
               {"PIMLET_TEST_HOST_LOG_PAGE", "1"}};
  o.unset_env = {"PIMLET_HEADLESS", "PIMLET_WEB_ROOT", "PIMLET_FIRST_RUN", "PIMLET_MODELS_URL", "PIMLET_UPDATE_URL",
                 "PIMLET_AUTOMATION_TIMEOUT", "PIMLET_AUTOMATION_PARENT_PID", "PIMLET_AUTOMATION_BIND_DELAY_MS",
                 "PIMLET_TEST_HOST_FAILURE", "WAYLAND_DISPLAY"};
  test::StartedProgram program(binary, o, root, "pimlet");
  const bool reported = program.wait_for(report_line, page_deadline_ms);
  const auto run = program.finish(end_deadline_ms);
  fs::remove_all(root);
  ASSERT_TRUE(reported) << run.err;
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Native preview: quitting (0)\n"), std::string::npos) << run.err;

  const std::size_t at = run.err.find(report_line) + std::string(report_line).size();
  const auto out = nlohmann::json::parse(run.err.substr(at, run.err.find('\n', at) - at), nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.err;
  const auto& state = out["state"];
  ASSERT_TRUE(state.contains("transport")) << state.dump();
  EXPECT_TRUE(state["transport"].is_object());
  const std::string origin = state["origin"];
  EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  EXPECT_EQ(state["port"], std::stoi(origin.substr(origin.rfind(':') + 1)));
  EXPECT_EQ(state["preferredPort"], false) << "the test holds the preferred port";
  EXPECT_EQ(state["bridge"]["automationRequests"], 1) << "the asking request counts";
  EXPECT_EQ(state["version"], "0.1.33");
  EXPECT_EQ(state["build"], "34");
  EXPECT_EQ(state["page"], "/face/driver.html");
  EXPECT_EQ(state["window"]["visible"], true);
  // The start-up marks in the order they were made, the window before the host was bound.
  std::vector<std::string> stages;
  double previous = 0;
  for (const auto& mark : state["startup"]) {
    stages.push_back(mark["stage"]);
    EXPECT_GE(mark["ms"].get<double>(), previous) << mark.dump();
    previous = mark["ms"];
  }
  const auto index = [&](const char* stage) { return std::find(stages.begin(), stages.end(), stage) - stages.begin(); };
  EXPECT_LT(index("window"), index("bound")) << state["startup"].dump();
  EXPECT_LT(index("bound"), static_cast<long>(stages.size())) << state["startup"].dump();

  EXPECT_EQ(out["hide"], nlohmann::json({{"ok", true}}));
  EXPECT_EQ(out["paw"], nlohmann::json({{"ok", true}, {"visible", true}}));
  ASSERT_EQ(out["compact"].size(), 2u);
  // Compact and back at once: each reply is the frame just asked for, not the one the window
  // manager has yet to apply.
  EXPECT_EQ(out["compact"][0]["width"], 460);
  EXPECT_EQ(out["compact"][0]["height"], 520);
  EXPECT_EQ(out["compact"][1]["width"], state["window"]["width"]);
  EXPECT_EQ(out["compact"][1]["height"], state["window"]["height"]);
  EXPECT_EQ(out["compact"][1]["dpi"], 96);
  EXPECT_EQ(out["menuQuit"], nlohmann::json({{"rejected", "unknown menu item: quit"}}));
  EXPECT_EQ(out["dance"], nlohmann::json({{"rejected", "unknown action: dance"}}));
  // The quit reply left before the page was flushed; the page may still have sent it on.
  const std::size_t quit = run.err.find("test host: page message quit ");
  if (quit != std::string::npos) {
    const std::string expected = "test host: page message quit {\"ok\":true}\n";
    EXPECT_EQ(run.err.compare(quit, expected.size(), expected), 0) << run.err;
  }
}

}  // namespace
}  // namespace pimlet
