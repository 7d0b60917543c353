// Runs the test build of pimlet (host built from doubles) headless: serving the jar, quitting on a
// signal, the automation hooks and the hand-over to a running instance.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/app/program_runner.h"
#include "tests/support/http_client.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

class HeadlessProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path built = test::pimlet_test_host_binary();
    // An empty path leaves root_ and binary_ empty, so SetUp skips every test and
    // TearDownTestSuite removes nothing.
    if (built.empty()) return;
    // The process id in the folder name keeps two runs of this suite from sharing bundles, data or
    // runtime files.
    root_ = fs::temp_directory_path() / ("pimlet-headless-" + std::to_string(platform::current_process_id()));
    binary_ = test::make_test_host_bundle(root_, built);
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  void SetUp() override {
    if (binary_.empty()) GTEST_SKIP() << "PIMLET_TEST_BINARY_DIR is not set: run through ctest";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Each test gets a data folder named after it, so nothing a run writes there carries into
    // another test; the folders stay until the suite's teardown removes root_.
    data_ = root_ / ("data-" + name);
    fs::create_directories(data_);
  }

  // Every run shares the suite's models and runtime folders, is headless and is pointed at the
  // blocked port; the caller's pairs are appended after these. The unset list clears variables a
  // developer's shell might carry, so only what a test passes turns on automation, timeouts, a
  // parent pid, a bind delay or a failing assembly.
  test::ProgramOptions options(std::vector<std::pair<std::string, std::string>> env) const {
    test::ProgramOptions o;
    o.set_env = {{"PIMLET_DATA_DIR", data_.string()},
                 {"PIMLET_MODELS", (root_ / "models").string()},
                 {"PIMLET_HEADLESS", "1"},
                 {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                 {"PIMLET_NATIVE_PORT", std::to_string(blocked_.port())}};
    for (auto& e : env) o.set_env.push_back(std::move(e));
    o.unset_env = {"PIMLET_WEB_ROOT", "PIMLET_AUTOMATION", "PIMLET_FIRST_RUN", "PIMLET_MODELS_URL",
                   "PIMLET_AUTOMATION_TIMEOUT", "PIMLET_AUTOMATION_PARENT_PID", "PIMLET_AUTOMATION_BIND_DELAY_MS",
                   "PIMLET_TEST_HOST_FAILURE"};
    return o;
  }
  std::unique_ptr<test::StartedProgram> start(std::vector<std::pair<std::string, std::string>> env,
                                              const std::string& name = "pimlet") const {
    // The name picks the program's log files under root_: the default gives pimlet.err, and a test
    // with two programs ("first", "second") keeps their logs apart.
    return std::make_unique<test::StartedProgram>(binary_, options(std::move(env)), root_, name);
  }

  // "http://127.0.0.1:PORT" from the serving line.
  static std::string served_origin(const std::string& err) {
    const std::string mark = "Native preview: serving ";
    const std::size_t at = err.find(mark);
    if (at == std::string::npos) return {};
    const std::size_t end = err.find("/face/", at);
    return err.substr(at + mark.size(), end - at - mark.size());
  }

  // Static because SetUpTestSuite fills them once for every test in the suite.
  static inline fs::path root_, binary_;
  fs::path data_;
  test::PortBlocker blocked_;  // keeps every run off the real default port
};

TEST_F(HeadlessProgramTest, ServesTheJarAndQuitsOnSigterm) {
  auto program = start({});
  // The serving line is awaited first, so the log file already holds the address that
  // served_origin reads.
  ASSERT_TRUE(program->wait_for("Native preview: serving "));
  const std::string origin = served_origin(test::read_whole(root_ / "pimlet.err"));
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  const std::string host = origin.substr(7);
  const auto page = test::http_exchange(port, "GET /face/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>the jar</p>");
  const auto health = test::http_exchange(port, "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  // The test host reports brain, speech and hearing all ready, so the health body must say true
  // for all three.
  EXPECT_NE(health.body.find("\"brain\":true,\"tts\":true,\"asr\":true"), std::string::npos) << health.body;

  fs::path url_file;
  // The runtime folder comes from XDG_RUNTIME_DIR; the program leaves its page address there in a
  // file ending in ".url", and the last one found is checked.
  for (const auto& entry : fs::directory_iterator(root_ / "run")) {
    if (entry.path().extension() == ".url") url_file = entry.path();
  }
  ASSERT_FALSE(url_file.empty());
  // Only owner read and write may be set, because the file holds the voice-socket token.
  EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string address = test::read_whole(url_file);
  EXPECT_EQ(address.rfind(origin + "/face/#token=", 0), 0u) << address;
  // The token opens the voice socket.
  const std::string token = address.substr(address.find("#token=") + 7);
  // A WebSocket upgrade carrying the token and the served origin as its Origin header; the last
  // argument is passed through to http_exchange.
  const auto upgrade = test::http_exchange(
      port, "GET /ws/pimlet?token=" + token + " HTTP/1.1\r\nHost: " + host +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + origin + "\r\n\r\n",
      1000);
  // 101 Switching Protocols means the token and origin were accepted.
  EXPECT_EQ(upgrade.status, 101) << upgrade.raw;

  program->signal(SIGTERM);
  const auto run = program->finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Shutdown must log in this order: quitting, then the transport statistics, then the page flush.
  const std::size_t quitting = run.err.find("Native preview: quitting (0)\n");
  const std::size_t stats = run.err.find("Native transport: ");
  const std::size_t shutdown = run.err.find("Native preview: shutdown: page flush ");
  ASSERT_NE(quitting, std::string::npos) << run.err;
  EXPECT_LT(quitting, stats);
  EXPECT_LT(stats, shutdown);
  // No shutdown step may have run into its time limit.
  EXPECT_EQ(run.err.find("(timed out)"), std::string::npos);
  EXPECT_EQ(run.err.find(token), std::string::npos) << "the token never reaches the log";
  // A clean quit removes the address file, so no stale token is left behind.
  EXPECT_FALSE(fs::exists(url_file));
}

// Each case runs in automation mode and must end with its own exit code and line: 6 for a timeout,
// 5 for a failing assembly.
TEST_F(HeadlessProgramTest, AutomationEndings) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string line;
  } cases[] = {
      {"timeout", {{"PIMLET_AUTOMATION_TIMEOUT", "1"}}, 6, "Native preview: automation timeout\n"},
      {"failing assembly", {{"PIMLET_TEST_HOST_FAILURE", "the brain would not load"}}, 5,
       "Native preview: the brain would not load\n"},
      {"zero sets no timer, a missing parent is named",
       {{"PIMLET_AUTOMATION_TIMEOUT", "0"}, {"PIMLET_AUTOMATION_PARENT_PID", "2147483647"},
        {"PIMLET_TEST_HOST_FAILURE", "stop"}},
       5, "Native preview: automation parent 2147483647 is not running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace_back("PIMLET_AUTOMATION", "1");
    const auto run = start(env)->finish();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    // "automation timeout" appears only when the exit code is 6, which shows that a timeout of "0"
    // set no timer.
    EXPECT_EQ(run.err.find("automation timeout") != std::string::npos, c.exit_code == 6) << run.err;
  }

  // The end of the automation parent quits with 0.
  test::StartedProgram parent("/bin/sleep", test::ProgramOptions{{"600"}}, root_, "sleep");
  auto program = start({{"PIMLET_AUTOMATION", "1"}, {"PIMLET_AUTOMATION_PARENT_PID", std::to_string(parent.pid())}});
  ASSERT_TRUE(program->wait_for("Native preview: serving "));
  // The parent is killed only after serving has begun, so the program sees its parent end while
  // running and quits with 0.
  parent.signal(SIGKILL);
  parent.finish();
  const auto run = program->finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Native preview: quitting (0)\n"), std::string::npos) << run.err;
}

TEST_F(HeadlessProgramTest, SigtermDuringLoadEndsAtOnce) {
  // A bind delay of 5000 holds the load open long enough for SIGTERM to arrive before the server
  // binds.
  auto program = start({{"PIMLET_AUTOMATION", "1"}, {"PIMLET_AUTOMATION_BIND_DELAY_MS", "5000"}});
  ASSERT_TRUE(program->wait_for("[startup] loader-start"));
  program->signal(SIGTERM);
  const auto run = program->finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Native preview: quit during load\n"), std::string::npos) << run.err;
  // The program must quit without ever reaching the serving stage.
  EXPECT_EQ(run.err.find("Native preview: serving"), std::string::npos) << run.err;
}

TEST_F(HeadlessProgramTest, SecondLaunchShowsTheFirst) {
  auto first = start({}, "first");
  ASSERT_TRUE(first->wait_for("Native preview: serving "));
  // Both launches share the same data and runtime folders; the second finds the first, asks it to
  // show its jar and exits at once with 0.
  const auto second = start({}, "second")->finish();
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(second.err.find("showing its jar"), std::string::npos) << second.err;
  // The first instance logs that it was asked to show itself before it is stopped.
  EXPECT_TRUE(first->wait_for("Native preview: shown by a second launch\n"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->finish().exit_code, 0);
}

}  // namespace
}  // namespace pimlet
