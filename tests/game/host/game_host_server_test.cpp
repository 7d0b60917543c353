// The game host behind the real loopback server: game pages and the jar page on real sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/host/game_host.h"
#include "tests/support/fake_conversation_host.h"
#include "tests/support/fake_voice_endpoint.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"
#include "tests/support/websocket_client.h"
#include "transport/loopback_transport.h"

namespace pimlet {
namespace {

using nlohmann::json;

constexpr const char* kHello = R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})";

// The server is run pass by pass on the test thread, so the host and its brain hooks share one thread
// as they do in the program.
class ServerRig {
 public:
  // With a manual clock, "now" is `now`, moved by the test.
  explicit ServerRig(bool manual_clock = false) {
    // A random suffix gives each rig its own web root under the temp directory, so runs that
    // overlap do not share or delete each other's files.
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() / ("pimlet-game-host-" + std::to_string(random()));
    std::filesystem::create_directories(root_);
    // The jar page is served from this root, so the directory needs an index page before the
    // transport starts.
    std::ofstream(root_ / "index.html") << "<h1>the jar</h1>";

    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    // The host owns the runtime it makes; the rig keeps only a raw pointer so tests can read the
    // fake's recorded calls, and that pointer is valid only while the host keeps this runtime.
    options.make_runtime = [this](GameRuntime::Deps deps, GameRuntime::Options opts, double) {
      auto made = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
      runtime = made.get();
      return made;
    };
    // The host is built before the transport because the transport options take `host.get()` and
    // `&conversation`, which must outlive the transport.
    host = std::make_unique<GameHost>(companion, std::move(options));

    win::TransportOptions transport_options;
    transport_options.web_root = root_;
    transport_options.conversation = &conversation;
    transport_options.game_host = host.get();
    transport_options.voice_factory = voice->factory();
    transport_options.brain_ready = true;
    // Port 0 lets the system pick a free port; clients learn it from `transport->port()`.
    transport_options.port = 0;
    win::TransportClock clock = win::steady_ms;
    // The lambda reads `now` on each call, so a test that moves `rig.now` between pumps moves the
    // server's time with it.
    if (manual_clock) clock = [this] { return now; };
    transport = std::make_unique<win::LoopbackTransport>(std::move(transport_options), std::move(clock));
  }
  ~ServerRig() {
    // The transport is stopped before the web root is removed, so the server never serves from a
    // directory that is being deleted.
    transport.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void pump(int passes = 30) {
    // Each pass with a zero argument does one round of server work; 30 of them let a request be
    // accepted, read and answered before the test looks at the client.
    for (int i = 0; i < passes; ++i) transport->pass(0);
  }
  std::string origin() const { return "http://" + transport->host_text(); }
  bool open(test::WebSocketClient& client, const std::string& target, const std::string& extra = "") {
    // A fixed handshake key is sent with the server's own host text and origin; `extra` carries
    // whole header lines and must end in CRLF, as `open_game` does.
    client.send_raw(test::upgrade_request(target, transport->host_text(), origin(), "dGhlIHNhbXBsZSBub25jZQ==", extra));
    pump();
    // Only status 101 (Switching Protocols) means the socket was upgraded.
    return client.read_handshake(1000).status == 101;
  }
  // A game page holds the run cookie it got for the token.
  bool open_game(test::WebSocketClient& client) {
    // The cookie header is what makes the server treat this socket as a game page rather than the
    // jar page.
    return open(client, "/ws/game", "Cookie: " + transport->run_cookie() + "\r\n");
  }
  bool open_jar(test::WebSocketClient& client) {
    // The jar page is admitted by the session token in the query instead of a cookie.
    return open(client, "/ws/pimlet?token=" + transport->session_token());
  }
  // The next text message the client got, parsed; none when nothing came.
  std::optional<json> next_json(test::WebSocketClient& client) {
    pump();
    // Up to 20 tries of 50 each, pumping between them: opcode 1 is a text frame and is parsed as
    // JSON, opcode 8 is a close frame and ends the wait with nothing, and other frames such as
    // pings are skipped.
    for (int i = 0; i < 20; ++i) {
      if (auto frame = client.next_frame(50)) {
        if (frame->opcode == 1) return json::parse(frame->payload);
        if (frame->opcode == 8) return std::nullopt;
        continue;
      }
      pump();
    }
    return std::nullopt;
  }

  // The next message of that type, skipping the others.
  std::optional<json> next_of_type(test::WebSocketClient& client, const std::string& type) {
    // Messages of other types are consumed and lost, so a test that needs them must read them
    // before asking for this type.
    while (auto message = next_json(client))
      if (message->value("type", "") == type) return message;
    return std::nullopt;
  }

  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  double now = 1000;
  std::vector<std::string> log;
  test::ScriptedGameCompanion companion;
  test::FakeConversationHost conversation;
  std::shared_ptr<test::FakeVoice> voice = test::FakeVoice::make();
  test::FakeGameRuntime* runtime = nullptr;
  std::unique_ptr<GameHost> host;
  std::unique_ptr<win::LoopbackTransport> transport;

 private:
  std::filesystem::path root_;
};

// The page is answered with `app_audio` and then `game_ready`, which carries the lease's session
// id and `appConnected` true because the jar is already open; the jar first sees a `game_session`
// with `ready` false, then a mirrored `game_ready` tagged `gameSession`.
TEST(GameHostServer, AGamePageAndTheJarPageSeeTheSessionStart) {
  ServerRig rig;
  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(kHello));
  rig.pump();
  ASSERT_TRUE(rig.host->active());
  ASSERT_EQ(rig.companion.leases.size(), 1u);
  // The lease answer with 200 is what starts the session; until it comes the host is active but
  // has no ready runtime.
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));

  const auto audio = rig.next_json(page);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ((*audio)["type"], "app_audio");
  EXPECT_EQ((*audio)["state"], "unknown");
  const auto ready = rig.next_json(page);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["type"], "game_ready");
  EXPECT_EQ((*ready)["sessionId"], rig.companion.leases[0].session_id);
  EXPECT_EQ((*ready)["appConnected"], true);
  const auto starting = rig.next_of_type(jar, "game_session");
  ASSERT_TRUE(starting.has_value());
  EXPECT_EQ((*starting)["ready"], false);
  const auto mirrored = rig.next_of_type(jar, "game_ready");
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ((*mirrored)["gameSession"], (*ready)["sessionId"]);
  EXPECT_TRUE(rig.host->runtime_ready());
}

// Each hostile text comes from a new page while `first` holds the session; protocol and JSON
// failures get one answer and a busy page gets another, and every one is then closed.
TEST(GameHostServer, HostilePagesAreClosedAndTheSessionGoesOn) {
  ServerRig rig;
  test::WebSocketClient first(rig.transport->port());
  ASSERT_TRUE(rig.open_game(first));
  ASSERT_TRUE(first.send_text(kHello));
  rig.pump();
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  ASSERT_TRUE(rig.next_of_type(first, "game_ready").has_value());

  // Within the transport's message limit, far past the JSON depth limit.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // 30000 opening and 30000 closing brackets make 60000 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"deep", deep},
      {"not json", "\x01\x02 not json"},
      {"other version", R"({"type":"game_hello","protocol":"pimlet-game/2","gameId":"pimlet_web"})"},
      {"second page", kHello},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::WebSocketClient page(rig.transport->port());
    ASSERT_TRUE(rig.open_game(page));
    ASSERT_TRUE(page.send_text(text));
    const auto answer = rig.next_json(page);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["type"], "game_error");
    EXPECT_EQ((*answer)["message"],
              name == "second page" ? "The local companion is busy or still waking." : "Incompatible game protocol.");
    rig.pump();
    page.read_until_close(1000);
    EXPECT_TRUE(page.closed());
  }
  // The active page still talks to its session: its deep text reaches the dispatch as nothing at all.
  ASSERT_TRUE(first.send_text(deep));
  rig.pump();
  EXPECT_TRUE(rig.host->runtime_ready());
  const auto after = rig.next_json(first);
  // gtest evaluates the streamed message only when the check fails, so `dump()` runs only when a
  // message did arrive.
  EXPECT_FALSE(after.has_value()) << after->dump();
  EXPECT_FALSE(first.closed());
}

TEST(GameHostServer, AVoiceTurnWaitsForTheGamePagesSnapshot) {
  ServerRig rig;
  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(kHello));
  rig.pump();
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  ASSERT_TRUE(rig.next_of_type(page, "game_ready").has_value());
  ASSERT_NE(rig.runtime, nullptr);

  // The voice endpoint's `turn_open` makes the host ask the page for a snapshot through
  // `capture_focus`, and the runtime is not called until the snapshot or the deadline.
  rig.voice->post(R"({"type":"turn_open","turnId":"T1"})");
  const auto focus = rig.next_of_type(page, "capture_focus");
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ((*focus)["captureId"], "T1");
  EXPECT_TRUE(rig.runtime->calls.empty());
  ASSERT_TRUE(page.send_text(R"({"type":"world_state","state":{},"captureId":"T1"})"));
  rig.pump();
  // On a slow machine the 150 ms deadline may start the turn before the snapshot arrives; once either way.
  auto calls = rig.runtime->calls;
  // `std::erase` removes the snapshot call wherever it landed and returns 1, so the check that
  // follows pins the turn's own order whether the snapshot came before or after the deadline
  // started the turn.
  EXPECT_EQ(std::erase(calls, "world_state {}"), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"forget_turn T1", "speech_started T1 confirmed"}));
  EXPECT_FALSE(jar.closed());
}

TEST(GameHostServer, AnyFrameKeepsTheSessionButSilenceEndsIt) {
  // The manual clock lets the test move server time without waiting.
  ServerRig rig(true);
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(kHello));
  rig.pump();
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  ASSERT_TRUE(rig.next_of_type(page, "game_ready").has_value());

  // Ten seconds of a text every 500 ms, and never a pong for the host's pings.
  for (int i = 0; i < 20; ++i) {
    // 20 steps of 500 move the clock 10000 while a text arrives every 500, so any frame, not only
    // a pong, keeps the session alive.
    rig.now += 500;
    ASSERT_TRUE(page.send_text(R"({"type":"presence","visible":true})"));
    rig.pump();
    ASSERT_TRUE(rig.host->runtime_ready()) << rig.now;
  }
  EXPECT_FALSE(rig.logged("returning: game transport heartbeat expired"));

  // The last text came at 11000; at 14001, with nothing in between, the heartbeat has expired and
  // the runtime is no longer ready.
  rig.now += 3001;
  rig.pump();
  EXPECT_TRUE(rig.logged("returning: game transport heartbeat expired"));
  EXPECT_FALSE(rig.host->runtime_ready());
}

}  // namespace
}  // namespace pimlet
