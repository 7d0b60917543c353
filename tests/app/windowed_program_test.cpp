// Runs the test build of pimlet (host built from doubles) with its jar window on a display: ctest
// runs these under xvfb-run; without a display they skip. Every wait has a deadline well inside the
// ctest timeout, so a page that never answers fails its test instead of holding up the run.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/app/program_runner.h"
#include "tests/support/http_client.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// Deadlines: a page in a fresh web process under a virtual display on a busy machine takes seconds.
constexpr int page_deadline_ms = 30000;
constexpr int end_deadline_ms = 20000;

// A page that checks the bridge end to end: it says it is ready, opens the voice socket when the
// host calls connect, and once the socket has carried a reply it reports through the bridge.
constexpr const char* probe_page = R"(<!doctype html><html><body><script>
const post = (m) => window.webkit.messageHandlers.pimlet.postMessage(m);
window.__client = {
  connect() {
    if (!this.opened) {
      this.opened = new Promise((resolve, reject) => {
        const socket = new WebSocket(window.__nativeVoiceURL);
        socket.onopen = () => { socket.send(JSON.stringify({ type: 'text_message', text: 'connect ran' })); resolve(); };
        socket.onerror = reject;
        socket.onmessage = (event) => {
          if (typeof event.data !== 'string' || !event.data.includes('You said: connect ran')) return;
          post({ type: 'microphone_permission', pending: false });
          navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => {});
          location.href = 'http://localhost:1/';
        };
      });
    }
    return this.opened;
  },
  setMicrophoneEnabled() {},
};
post({ type: 'client_ready' });
</script></body></html>)";

class WindowedProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path built = test::pimlet_test_host_binary();
    if (built.empty()) return;
    root_ = fs::temp_directory_path() / ("pimlet-windowed-" + std::to_string(platform::current_process_id()));
    binary_ = test::make_test_host_bundle(root_, built);
    write(root_ / "bundle" / "web" / "face" / "probe.html", probe_page);
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no DISPLAY: ctest runs this under xvfb-run";
    if (binary_.empty()) GTEST_SKIP() << "PIMLET_TEST_BINARY_DIR is not set: run through ctest";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    data_ = root_ / ("data-" + name);
    fs::create_directories(data_);
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  std::unique_ptr<test::StartedProgram> start(std::vector<std::pair<std::string, std::string>> env,
                                              const std::string& name = "pimlet") const {
    test::ProgramOptions o;
    o.set_env = {{"PIMLET_DATA_DIR", data_.string()},
                 {"PIMLET_MODELS", (root_ / "models").string()},
                 {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                 {"PIMLET_NATIVE_PORT", std::to_string(blocked_.port())},
                 // Dialogs would wait for a user: automation mode answers by itself.
                 {"PIMLET_AUTOMATION", "1"}};
    for (auto& e : env) o.set_env.push_back(std::move(e));
    o.unset_env = {"PIMLET_HEADLESS", "PIMLET_WEB_ROOT", "PIMLET_FIRST_RUN", "PIMLET_MODELS_URL",
                   "PIMLET_AUTOMATION_TIMEOUT", "PIMLET_AUTOMATION_PARENT_PID", "PIMLET_AUTOMATION_BIND_DELAY_MS",
                   "PIMLET_TEST_HOST_FAILURE", "WAYLAND_DISPLAY"};
    return std::make_unique<test::StartedProgram>(binary_, o, root_, name);
  }

  // The top-level windows xwininfo lists: id, title and geometry text, one line each.
  static std::string window_tree() {
    test::ProgramOptions o;
    o.args = {"-root", "-tree"};
    const auto run = test::run_program("/usr/bin/xwininfo", o, root_);
    return run.out;
  }
  // The tree line of the window titled "Pimlet", or empty.
  static std::string pimlet_line() {
    std::istringstream lines(window_tree());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"Pimlet\": (") != std::string::npos) return line;
    }
    return {};
  }
  static std::string map_state(const std::string& tree_line) {
    std::istringstream words(tree_line);
    std::string id;
    words >> id;
    test::ProgramOptions o;
    o.args = {"-id", id};
    const auto run = test::run_program("/usr/bin/xwininfo", o, root_);
    const std::size_t at = run.out.find("Map State: ");
    return at == std::string::npos ? std::string() : run.out.substr(at + 11, run.out.find('\n', at) - at - 11);
  }

  static inline fs::path root_, binary_;
  fs::path data_;
  test::PortBlocker blocked_;
};

TEST_F(WindowedProgramTest, MapsTheJarWindowAndQuitsOnSigterm) {
  if (!fs::exists("/usr/bin/xwininfo")) GTEST_SKIP() << "xwininfo is missing (Debian x11-utils)";
  auto program = start({});
  ASSERT_TRUE(program->wait_for("Native preview: serving ", page_deadline_ms)) << test::read_whole(root_ / "pimlet.err");
  const std::string line = pimlet_line();
  ASSERT_FALSE(line.empty()) << window_tree();
  EXPECT_NE(line.find(" 1280x800+"), std::string::npos) << line;
  EXPECT_EQ(map_state(line), "IsViewable") << line;

  // A second launch reaches this one, which shows its jar again.
  const auto second = start({}, "second")->finish(end_deadline_ms);
  EXPECT_NE(second.err.find("showing its jar"), std::string::npos) << second.err;
  EXPECT_TRUE(program->wait_for("Native preview: shown by a second launch\n"));

  program->signal(SIGTERM);
  const auto run = program->finish(end_deadline_ms);
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Native preview: quitting (0)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Native preview: shutdown: page flush "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("(timed out)"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("running without a window"), std::string::npos) << run.err;
}

// The pids of the program's children whose name begins with `name` (whichever thread started them).
std::vector<int> children_named(int pid, const std::string& name) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string child = entry.path().filename().string();
    if (child.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: "pid (comm) state ppid ..."; the name may hold spaces, so read after its last ')'.
    const std::string stat = test::read_whole(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    const std::size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid && stat.compare(open + 1, name.size(), name) == 0) found.push_back(std::stoi(child));
  }
  return found;
}

// Polls the program's standard error until `done` holds or timeout_ms passed.
bool wait_until(const fs::path& err_file, const std::function<bool(const std::string&)>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done(test::read_whole(err_file))) return true;
    usleep(20'000);
  }
  return done(test::read_whole(err_file));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(WindowedProgramTest, ThePageInTheWindowTalksThroughTheBridge) {
  auto program = start({{"PIMLET_PREVIEW_PAGE", "/face/probe.html"}});
  ASSERT_TRUE(program->wait_for("Native preview: microphone permission denied\n", page_deadline_ms))
      << test::read_whole(root_ / "pimlet.err");
  const std::string err = test::read_whole(root_ / "pimlet.err");
  // The start-up marks come in their order: the view and the server, then the page's navigation, then
  // its end and the page's first message through the bridge. WebKit reports the end of the load after
  // the load event, so a page that speaks while it loads is heard first: those two have no order.
  const auto mark = [&](const char* name) { return err.find(std::string("[startup] ") + name + " "); };
  for (const char* name : {"webview-controller", "bound", "navigation-start", "navigation-complete", "client-ready"}) {
    ASSERT_NE(mark(name), std::string::npos) << name << "\n" << err;
  }
  EXPECT_LT(mark("webview-controller"), mark("navigation-start")) << err;
  EXPECT_LT(mark("bound"), mark("navigation-start")) << err;
  EXPECT_LT(mark("navigation-start"), mark("navigation-complete")) << err;
  EXPECT_LT(mark("navigation-start"), mark("client-ready")) << err;
  // The reply came back over the voice socket the page opened from its voice address.
  EXPECT_NE(err.find("Native preview: microphone permission settled\n"), std::string::npos) << err;

  // A killed page process is reported and the page loads again (its own address, not the refused one):
  // it talks through the bridge and its voice socket once more. (Start-up marks are written once.)
  const auto pages = children_named(program->pid(), "WebKitWebProces");
  ASSERT_FALSE(pages.empty());
  for (const int page : pages) kill(page, SIGKILL);
  ASSERT_TRUE(program->wait_for("Native preview: WebView2 process failed (kind 1)\n", page_deadline_ms));
  const std::string settled = "Native preview: microphone permission settled\n";
  EXPECT_TRUE(wait_until(
      root_ / "pimlet.err", [&](const std::string& text) { return count_of(text, settled) >= 2; }, page_deadline_ms))
      << test::read_whole(root_ / "pimlet.err");

  program->signal(SIGTERM);
  const auto run = program->finish(end_deadline_ms);
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(count_of(run.err, "[startup] client-ready "), 1u) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Native preview: shutdown: page flush "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("(timed out)"), std::string::npos) << run.err;
}

// The real jar page in the window: its bridge call reaches the host and its voice socket opens.
TEST_F(WindowedProgramTest, TheJarPageReachesItsVoiceSocket) {
  const char* source = std::getenv("PIMLET_TEST_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "PIMLET_TEST_SOURCE_DIR is not set: run through ctest";
  auto program = start({{"PIMLET_WEB_ROOT", (fs::path(source) / "web").string()}, {"PIMLET_TEST_HOST_LOG_PAGE", "1"}});
  ASSERT_TRUE(program->wait_for("test host: page message world\n", page_deadline_ms))
      << test::read_whole(root_ / "pimlet.err");
  const std::string err = test::read_whole(root_ / "pimlet.err");
  const std::size_t ready = err.find("[startup] client-ready ");
  const std::size_t mode = err.find("test host: page message mode\n");
  ASSERT_NE(ready, std::string::npos) << err;
  EXPECT_LT(ready, mode) << "the page connects when the host answers client_ready";
  program->signal(SIGTERM);
  const auto run = program->finish(end_deadline_ms);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("(timed out)"), std::string::npos) << run.err;
}

TEST_F(WindowedProgramTest, AnUnreachableDisplayRunsHeadless) {
  auto program = start({{"DISPLAY", ":9999"}, {"PIMLET_AUTOMATION_TIMEOUT", "1"}});
  const auto run = program->finish(end_deadline_ms);
  EXPECT_EQ(run.exit_code, 6) << run.err;
  EXPECT_NE(run.err.find("Native preview: the display cannot be opened; running without a window\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace pimlet
