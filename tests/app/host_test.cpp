/*
 * These tests cover the host's life: parsing the bind delay, the order in which a Host tears down,
 * bring_up_host serving health, failures before the server starts, a refused video-memory check
 * and the loader thread handing off its result. LoaderRig builds loader requests over the
 * fixture's install. It uses the recording seam doubles, a probe reporting 24 GiB of video memory
 * and a blocked default port, so every bring-up uses doubles and listens on another port.
 * Destruction order is read from the record's DestroyLog.
 */
#include "app/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/automation.h"
#include "app/make_host.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/tiny_gguf.h"
#include "transport/loopback_transport.h"
#include "voice/vad/silero_model.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::AppHostFolder;

// A loader request over the fixture's install: doubles for the host, plenty of video memory.
struct LoaderRig {
  AppHostFolder folder;
  test::AppSeamRecord record;
  test::PortBlocker taken_port;  // keeps the test off the real default port
  // Members initialise in declaration order, so taken_port already holds its port when this sets
  // PIMLET_NATIVE_PORT to it for the rig's lifetime.
  test::ScopedEnv port{"PIMLET_NATIVE_PORT", std::to_string(taken_port.port())};

  // Each call builds a fresh request: a context with speech models, an existing web folder, the
  // weight-file path under resources and a factory that assembles through the recording seams.
  LoaderRequest request() {
    LoaderRequest r;
    r.context = folder.context(true);
    r.assets_root = folder.path() / "web";
    fs::create_directories(r.assets_root);
    r.vad_file = r.context.resources_dir / "a0.dat";
    r.factory = [this](const HostContext& context) { return make_host(context, test::app_test_seams(record)); };
    r.gpu_probe = [] {
      SystemProbe probe;
      probe.vram_available = 24ull << 30;
      return probe;
    };
    return r;
  }
  // Exactly float_count zeros are finite and fill the whole layout, so loading the weights
  // succeeds.
  void write_vad() {
    AppHostFolder::write_floats(folder.path() / "resources" / "a0.dat",
                                std::vector<float>(SileroWeights::float_count, 0.0f));
  }
};

// Only a leading number counts ("12ms" gives 12); negatives and text give 0, and large values are
// capped at 600,000. The 16-digit case expects 0 rather than the cap.
TEST(BindDelayTest, LeadingNumberBoundedBothWays) {
  const struct {
    std::optional<std::string> raw;
    int expected;
  } cases[] = {
      {std::nullopt, 0}, {"", 0},       {"1500", 1500}, {"-5", 0},         {"0", 0},
      {"12ms", 12},      {"word", 0},   {"600001", 600'000}, {"999999999999999", 600'000},
      {std::string(16, '1'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(unset)"));
    EXPECT_EQ(bind_delay_ms(c.raw), c.expected);
  }
}

// The host is destroyed without a transport thread ever running; its destructor still prints the
// transport statistics and frees the game host before the conversation.
TEST(HostTest, StopWithoutTransportThreadPrintsStatsAndFreesGameHostFirst) {
  auto log = std::make_shared<test::DestroyLog>();
  auto host = std::make_unique<Host>();
  host->conversation = std::make_unique<test::LoggedConversation>(log);
  host->game_host = std::make_unique<test::LoggedGameHost>(log);
  AppHostFolder folder;
  TransportOptions options;
  options.web_root = folder.path();
  options.port = 0;
  host->transport = std::make_unique<LoopbackTransport>(std::move(options));
  testing::internal::CaptureStderr();
  host.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the first 12 characters of an empty statistics line are matched, so the counts in the
  // printed line do not matter.
  EXPECT_NE(err.find(transport_stats_line(TransportStats{}).substr(0, 12)), std::string::npos) << err;
  EXPECT_EQ(log->names(), (std::vector<std::string>{"game host", "conversation"}));
}

TEST(HostTest, BringUpServesHealthAndStopsInOrder) {
  LoaderRig rig;
  rig.write_vad();
  LoaderRequest request = rig.request();
  bool declined = false;
  testing::internal::CaptureStderr();
  // declared is an output: it is set only when the user turns down the video-memory warning.
  std::unique_ptr<Host> host = bring_up_host(request, declined);
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(declined);
  ASSERT_NE(host->silero, nullptr);
  ASSERT_NE(host->transport, nullptr);
  EXPECT_TRUE(host->transport_thread.joinable());
  // The blocked default port cannot be taken, so the transport must be listening on another one.
  EXPECT_NE(host->transport->port(), rig.taken_port.port());

  const std::string get = "GET /health HTTP/1.1\r\nHost: " + host->transport->host_text() + "\r\nConnection: close\r\n\r\n";
  const test::HttpResponse health = test::http_exchange(host->transport->port(), get);
  EXPECT_NE(health.body.find("\"brain\":true,\"tts\":true"), std::string::npos) << health.body;

  // Destroying the host stops the transport and frees the game host before the conversation.
  host.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[startup] transport-listening"), std::string::npos);
  EXPECT_EQ(rig.record.log->names(), (std::vector<std::string>{"game host", "conversation"}));
}

TEST(HostTest, FailuresBeforeTheServerLeaveNothingRunning) {
  LoaderRig rig;
  // The weight file is checked before anything is assembled, so those failures destroy nothing; a
  // voice failure comes after the game host and conversation exist, so both are freed in order.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
    std::vector<std::string> destroyed;
  } cases[] = {
      {"no weights file", [] {}, "Missing bundled native VAD resource", {}},
      {"weights of 6 bytes",
       [&] { AppHostFolder::write_text(rig.folder.path() / "resources" / "a0.dat", "abcdef"); },
       "Invalid native VAD resource", {}},
      {"voice stack fails",
       [&] {
         rig.write_vad();
         rig.record.voice = []() -> HostSeams::Voice { throw std::runtime_error("no voice"); };
       },
       "no voice", {"game host", "conversation"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps earlier destructions out of its check.
    rig.record.log = std::make_shared<test::DestroyLog>();
    c.prepare();
    LoaderRequest request = rig.request();
    std::string error;
    bool declined = false;
    testing::internal::CaptureStderr();
    try {
      bring_up_host(request, declined);
    } catch (const std::exception& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(declined);
    EXPECT_EQ(rig.record.log->names(), c.destroyed);
  }
}

TEST(HostTest, DeclinedVideoMemoryBuildsNothing) {
  if (automation_enabled()) GTEST_SKIP() << "automation mode never asks";
  // A display is set and forced headless mode is cleared, so bring-up takes the path that shows
  // the warning dialog.
  const test::ScopedEnv display("DISPLAY", std::string(":99"));
  const test::ScopedEnv forced("PIMLET_HEADLESS", std::nullopt);
  LoaderRig rig;
  rig.write_vad();
  LoaderRequest request = rig.request();
  request.gpu_probe = [] {
    SystemProbe probe;
    // 3 GiB is under the roughly 4 GB the e4b profile needs, so the warning appears.
    probe.vram_available = 3ull << 30;
    return probe;
  };
  request.context.profile = MacModel::e4b;
  bool declined = false;
  testing::internal::CaptureStderr();
  // Without a window system the dialog takes its fallback answer: Quit.
  EXPECT_EQ(bring_up_host(request, declined), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(declined);
  EXPECT_NE(err.find("needs about 4 GB"), std::string::npos) << err;
  // Declining returns no host and builds no conversation.
  EXPECT_EQ(rig.record.conversations, 0);
}

TEST(HostTest, LoaderPostsResultsAndFreesWhatCannotBePosted) {
  LoaderRig rig;
  rig.write_vad();

  // Taken by the window.
  std::unique_ptr<LoaderResult> posted;
  LoaderRequest request = rig.request();
  // Returning true means the window took the result, so the loader hands over ownership.
  request.post = [&](std::unique_ptr<LoaderResult>& result) {
    posted = std::move(result);
    return true;
  };
  testing::internal::CaptureStderr();
  // loader_thread runs on its own thread; joining waits until the result has been posted or the
  // host stopped.
  std::thread(loader_thread, std::move(request)).join();
  ASSERT_NE(posted, nullptr);
  EXPECT_NE(posted->host, nullptr);
  EXPECT_EQ(posted->error, "");
  posted.reset();

  // Refused: the loader stops the host itself.
  rig.record.log = std::make_shared<test::DestroyLog>();
  request = rig.request();
  request.post = [](std::unique_ptr<LoaderResult>&) { return false; };
  std::thread(loader_thread, std::move(request)).join();
  const std::string err = testing::internal::GetCapturedStderr();
  // When a post is refused, the loader frees what it built in the usual order.
  EXPECT_EQ(rig.record.log->names(), (std::vector<std::string>{"game host", "conversation"}));

  // A failure reaches the window as text; an exception without text says so.
  request = rig.request();
  // An exception with an empty message reaches the window as "Unknown error" and with no host.
  request.factory = [](const HostContext&) -> HostParts { throw std::runtime_error(""); };
  request.post = [&](std::unique_ptr<LoaderResult>& result) {
    posted = std::move(result);
    return true;
  };
  testing::internal::CaptureStderr();
  std::thread(loader_thread, std::move(request)).join();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->host, nullptr);
  EXPECT_EQ(posted->error, "Unknown error");
}

}  // namespace
}  // namespace pimlet::win
