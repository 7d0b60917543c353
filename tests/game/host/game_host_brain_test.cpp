// The game host in the real server over the real brain handle: the lease is a control task of the brain
// worker (on a scripted model runtime), and its answer reaches the host only through the jar
// conversation's tick, which runs while a jar page's voice socket is open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jar_game_companion.h"
#include "conversation/conversation.h"
#include "conversation/conversation_brain.h"
#include "game/host/game_host.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/fake_brain_runtime.h"
#include "tests/support/fake_voice_endpoint.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/websocket_client.h"
#include "text/text_catalog.h"
#include "transport/loopback_transport.h"

namespace pimlet {
namespace {

using nlohmann::json;

constexpr const char* kHello = R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})";

// What the runtime factory does when the lease is granted; program leaves the host its own.
enum class Factory { fake, none, throws, companion, program };

// The web game's own runtime over the jar conversation, every operation its own.
class ServerCompanion : public test::CompanionRuntimeProbe {
 public:
  ServerCompanion(Deps deps, Options options, double now)
      : CompanionRuntimeProbe(std::move(deps), std::move(options), now) {
    real_utterances = true;
    real_prefill = true;
    real_bind = true;
    real_brain = true;
    real_events = true;
    real_calm = true;
    real_reactions = true;
    real_buffered = true;
    real_appraisal = true;
    real_fetch_and_death = true;
  }
};

// The server is run pass by pass on the test thread, as the transport thread runs it in the program;
// the brain's worker answers on its own thread and wakes the loop.
class BrainServerRig {
 public:
  explicit BrainServerRig(LeaseReply acquire = {}, Factory factory = Factory::fake) {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() / ("pimlet-game-brain-" + std::to_string(random()));
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "index.html") << "<h1>the jar</h1>";

    auto made = std::make_unique<test::FakeBrainRuntime>();
    model = made.get();
    model->set_acquire_reply(std::move(acquire));
    Conversation::Config config;
    config.system_text = "SYSTEM";
    Conversation::Engines engines;
    engines.brain = [&made](const Conversation::Config&) {
      return std::make_unique<ResponseBrain>(std::make_unique<brain::Response>(std::move(made)));
    };
    engines.speech = [](const Conversation::Config&) {
      test::FakeSpeech::Script script;
      script.silent = true;
      return std::make_unique<test::FakeSpeech>(script);
    };
    engines.limits.install_wait_ms = 60000;
    conversation = std::make_unique<Conversation>(config, std::move(engines));
    companion = std::make_unique<win::JarGameCompanion>(*conversation);

    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    options.make_runtime = [this, factory](GameRuntime::Deps deps, GameRuntime::Options opts,
                                           double now) -> std::unique_ptr<GameRuntime> {
      if (factory == Factory::throws) throw std::runtime_error("runtime broke");
      if (factory == Factory::none) return nullptr;
      if (factory == Factory::companion) {
        auto runtime = std::make_unique<ServerCompanion>(std::move(deps), std::move(opts), now);
        companion_runtime = runtime.get();
        return runtime;
      }
      auto runtime = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
      runtime->is_ready = true;
      return runtime;
    };
    if (factory == Factory::program) options.make_runtime = nullptr;
    host = std::make_unique<GameHost>(*companion, std::move(options));

    win::TransportOptions transport_options;
    transport_options.web_root = root_;
    transport_options.conversation = conversation.get();
    transport_options.game_host = host.get();
    transport_options.voice_factory = voice->factory();
    transport_options.brain_ready = true;
    transport_options.port = 0;
    transport = std::make_unique<win::LoopbackTransport>(std::move(transport_options));
  }
  ~BrainServerRig() {
    transport.reset();
    host.reset();
    companion.reset();
    conversation.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void pump(int passes = 30) {
    for (int i = 0; i < passes; ++i) transport->pass(0);
  }
  // Runs the server until `done` holds or `ms` have passed; whether it held.
  bool pump_until(const std::function<bool()>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      transport->pass(5);
    }
    return true;
  }
  bool open(test::WebSocketClient& client, const std::string& target, const std::string& extra = "") {
    client.send_raw(test::upgrade_request(target, transport->host_text(), "http://" + transport->host_text(),
                                          "dGhlIHNhbXBsZSBub25jZQ==", extra));
    pump();
    return client.read_handshake(1000).status == 101;
  }
  // A game page holds the run cookie it got for the token.
  bool open_game(test::WebSocketClient& client) {
    return open(client, "/ws/game", "Cookie: " + transport->run_cookie() + "\r\n");
  }
  bool open_jar(test::WebSocketClient& client) {
    return open(client, "/ws/pimlet?token=" + transport->session_token());
  }
  // The next message the client got within `ms` that `wanted` picks, the others skipped; none when the
  // socket closed first.
  std::optional<json> next_message(test::WebSocketClient& client, const std::function<bool(const json&)>& wanted,
                                   int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pump(5);
      if (auto frame = client.next_frame(5)) {
        if (frame->opcode == 8) return std::nullopt;
        if (frame->opcode != 1) continue;
        json message = json::parse(frame->payload);
        if (wanted(message)) return message;
      }
    }
    return std::nullopt;
  }
  std::optional<json> next_of_type(test::WebSocketClient& client, const std::string& type, int ms = 5000) {
    return next_message(
        client, [&](const json& message) { return message.value("type", "") == type; }, ms);
  }
  // GET /api/game on the server run pass by pass; null when no whole answer came.
  json game_state() {
    test::RawConnection connection(transport->port());
    std::string received;
    bool closed = false;
    connection.send_all("GET /api/game HTTP/1.1\r\nHost: " + transport->host_text() + "\r\n\r\n");
    pump_until([&] {
      auto part = connection.read_available();
      received += part.bytes;
      closed = part.closed;
      return closed;
    });
    const test::HttpResponse response = test::parse_response(received);
    return response.status == 200 ? json::parse(response.body) : json();
  }
  bool acquired() {
    const auto work = model->work_log();
    return std::any_of(work.begin(), work.end(),
                       [](const std::string& entry) { return entry.starts_with("acquire:"); });
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  test::FakeBrainRuntime* model = nullptr;       // owned by the conversation's brain
  ServerCompanion* companion_runtime = nullptr;  // owned by the host's session
  std::unique_ptr<Conversation> conversation;
  std::unique_ptr<win::JarGameCompanion> companion;
  std::vector<std::string> log;
  std::shared_ptr<test::FakeVoice> voice = test::FakeVoice::make();
  std::unique_ptr<GameHost> host;
  std::unique_ptr<win::LoopbackTransport> transport;

 private:
  std::filesystem::path root_;
};

TEST(GameHostBrain, TheLeaseAnswerWaitsForTheJarPage) {
  BrainServerRig rig;
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(kHello));
  ASSERT_TRUE(rig.pump_until([&] { return rig.acquired(); }));
  ASSERT_TRUE(rig.host->active());
  const std::string id = rig.host->client()->id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(rig.model->work_log().back(), "acquire:" + id + ":pimlet_web");
  // Granted in the worker, the answer waits for a tick of the conversation.
  EXPECT_FALSE(rig.next_of_type(page, "game_ready", 300).has_value());
  EXPECT_FALSE(rig.host->runtime_ready());

  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  const auto ready = rig.next_of_type(page, "game_ready");
  ASSERT_TRUE(ready.has_value());
  std::set<std::string> members;
  for (const auto& [key, value] : ready->items()) members.insert(key);
  EXPECT_EQ(members, (std::set<std::string>{"type", "protocol", "gameId", "sessionId", "voiceProfile", "produced",
                                            "audioOwner", "appConnected", "micState", "at"}));
  EXPECT_EQ((*ready)["protocol"], "pimlet-game/1");
  EXPECT_EQ((*ready)["gameId"], "pimlet_web");
  EXPECT_EQ((*ready)["sessionId"], id);
  EXPECT_EQ((*ready)["voiceProfile"], "dramatic");
  EXPECT_EQ((*ready)["produced"], true);
  EXPECT_EQ((*ready)["audioOwner"], "app");
  EXPECT_EQ((*ready)["appConnected"], true);
  EXPECT_EQ((*ready)["micState"], "unknown");
  EXPECT_TRUE(rig.logged("connected; shared brain, ear and voice"));
  // The model heartbeat follows the lease through the same worker, and its answer keeps the session.
  const auto heartbeats = [&] {
    const auto work = rig.model->work_log();
    return std::count(work.begin(), work.end(), "heartbeat:" + id);
  };
  ASSERT_TRUE(rig.pump_until([&] { return heartbeats() == 1; }));
  rig.pump(50);
  EXPECT_TRUE(rig.host->runtime_ready());
  EXPECT_EQ(heartbeats(), 1) << "one in flight at a time, and the next 5000 ms later";

  // A second page's valid hello is refused and closed; the session goes on.
  test::WebSocketClient second(rig.transport->port());
  ASSERT_TRUE(rig.open_game(second));
  ASSERT_TRUE(second.send_text(kHello));
  const auto refused = rig.next_of_type(second, "game_error");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["message"], "The local companion is busy or still waking.");
  rig.pump();
  second.read_until_close(1000);
  EXPECT_TRUE(second.closed());
  EXPECT_TRUE(rig.host->runtime_ready());
  EXPECT_EQ(rig.host->client()->id, id);
  EXPECT_FALSE(page.closed());
  EXPECT_FALSE(jar.closed());
}

// Every failed start in the acquire answer, which arrives inside the conversation's tick: the page hears
// why and is closed, the jar page keeps its socket, and hellos are held off for a while.
TEST(GameHostBrain, AFailedStartEndsTheSessionAndSparesTheJarPage) {
  struct Case {
    const char* name;
    LeaseReply acquire;
    Factory factory;
    const char* message;
  };
  const Case cases[] = {
      {"busy model", {503, ""}, Factory::fake, "Cannot acquire model"},
      {"brain's detail",
       {409, "Game lease held by another session"},
       Factory::fake,
       "Game lease held by another session"},
      {"no runtime", {}, Factory::none, "No runtime for this game."},
      {"runtime throws", {}, Factory::throws, "runtime broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrainServerRig rig(c.acquire, c.factory);
    test::WebSocketClient jar(rig.transport->port());
    ASSERT_TRUE(rig.open_jar(jar));
    // The jar's world, which its context is restored from after the game.
    ASSERT_TRUE(jar.send_text(R"({"type":"context","text":"name=Pim\nmood=calm\nplace=jar"})"));
    test::WebSocketClient page(rig.transport->port());
    ASSERT_TRUE(rig.open_game(page));
    ASSERT_TRUE(page.send_text(kHello));
    const auto error = rig.next_of_type(page, "game_error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ((*error)["message"], c.message);
    EXPECT_TRUE(rig.logged(std::string("startup failed: ") + c.message));
    rig.pump();
    page.read_until_close(1000);
    EXPECT_TRUE(page.closed());

    // The jar takes its brain back; its page heard the whole session and is still connected.
    ASSERT_TRUE(rig.pump_until([&] { return !rig.host->active(); }));
    const auto ended = rig.next_message(jar, [](const json& message) {
      return message.value("type", "") == "game_session" && message.value("active", true) == false;
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(jar.closed());

    test::WebSocketClient again(rig.transport->port());
    ASSERT_TRUE(rig.open_game(again));
    ASSERT_TRUE(again.send_text(kHello));
    const auto held_off = rig.next_of_type(again, "game_error");
    ASSERT_TRUE(held_off.has_value());
    EXPECT_EQ((*held_off)["message"], "Pimlet is recovering from the last handoff. Retrying shortly.");
    EXPECT_FALSE(jar.closed());
  }
}

// A typed command on a raw game socket, through the focus capture, to the companion's answer on both pages.
TEST(GameHostBrain, ATypedCommandIsAnsweredOnTheGamePageAndMirroredToTheJar) {
  BrainServerRig rig({}, Factory::companion);
  rig.model->set_pieces({"ACT:N:-\nSAY: ", "Sitting down now."});
  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(kHello));
  ASSERT_TRUE(rig.next_of_type(page, "game_ready").has_value());
  ASSERT_NE(rig.companion_runtime, nullptr);
  const std::string session = rig.host->client()->id;

  json state = {{"gameId", "pimlet_web"},
                {"full", true},
                {"seq", 1},
                {"scene", {{"cellId", "overworld"}, {"location", "the road"}}},
                {"player", {{"id", "player"}, {"health", 1.0}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}}},
                {"companion", {{"health", 1.0}, {"distanceToPlayer", 2}}}};
  ASSERT_TRUE(page.send_text(json{{"type", "world_state"}, {"state", state}}.dump()));
  ASSERT_TRUE(page.send_text(json{{"type", "text_message"}, {"text", "sit"}}.dump()));
  const auto capture = rig.next_of_type(page, "capture_focus");
  ASSERT_TRUE(capture.has_value());
  const std::string capture_id = (*capture)["captureId"];
  EXPECT_TRUE(capture_id.starts_with("typed-"));
  EXPECT_TRUE(rig.companion_runtime->utterances.empty()) << "the words wait for the page's snapshot";

  state["seq"] = 2;
  ASSERT_TRUE(page.send_text(json{{"type", "world_state"}, {"state", state}, {"captureId", capture_id}}.dump()));
  const auto start = rig.next_of_type(page, "assistant_start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ((*start)["source"], "text");
  EXPECT_EQ((*start)["turnId"], capture_id);
  const std::string request_id = (*start)["requestId"];
  EXPECT_TRUE(request_id.starts_with("game:"));

  // The planner's action goes out first, then the brain's words about it stream to their end.
  const auto actions = rig.next_of_type(page, "companion_actions");
  ASSERT_TRUE(actions.has_value());
  EXPECT_EQ((*actions)["actionTurnId"], capture_id);
  ASSERT_EQ((*actions)["actions"].size(), 1u);
  EXPECT_EQ((*actions)["actions"][0]["id"], "dog_sit");
  const auto delta = rig.next_of_type(page, "assistant_delta");
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ((*delta)["requestId"], request_id);
  const auto done = rig.next_of_type(page, "assistant_done");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["requestId"], request_id);
  EXPECT_EQ((*done)["text"], "Sitting down now.");

  // The jar page sees the same, marked with the session.
  for (const char* type : {"assistant_start", "companion_actions", "assistant_delta", "assistant_done"}) {
    SCOPED_TRACE(type);
    const auto mirrored = rig.next_of_type(jar, type);
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_EQ((*mirrored)["gameSession"], session);
  }
  EXPECT_FALSE(page.closed());
  EXPECT_FALSE(jar.closed());
}

TEST(GameHostBrain, TheOfficePagePlaysItsCallOnTheProgramsRuntime) {
  BrainServerRig rig({}, Factory::program);
  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  test::WebSocketClient page(rig.transport->port());
  ASSERT_TRUE(rig.open_game(page));
  ASSERT_TRUE(page.send_text(R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"tallyhall"})"));
  const auto ready = rig.next_of_type(page, "game_ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["gameId"], "tallyhall");

  const json state = {
      {"gameId", "tallyhall"}, {"full", true}, {"seq", 1}, {"office", {{"phase", "live"}, {"cell", "1A"}}}};
  ASSERT_TRUE(page.send_text(json{{"type", "world_state"}, {"state", state}}.dump()));
  ASSERT_TRUE(page.send_text(json{{"type", "game_event"}, {"event", {{"type", "office_phone_answered"}}}}.dump()));
  // The host takes the runtime's pipeline resets for itself; the page hears the answer's line.
  const auto done = rig.next_of_type(page, "assistant_done");
  ASSERT_TRUE(done.has_value());
  const std::string line = (*done)["text"];
  EXPECT_TRUE(line == catalog_text(91) || line == catalog_text(92)) << line;

  ASSERT_TRUE(page.send_text(json{{"type", "game_event"}, {"event", {{"type", "office_phone_hung_up"}}}}.dump()));
  const auto stopped = rig.next_message(page, [](const json& m) {
    return m.value("type", "") == "playback_stop" && m.value("reason", "") == "receiver replaced";
  });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_FALSE(page.closed());
}

// A game page that says its hello and leaves before any jar page has sent a world: the jar takes its
// brain back without one, and a jar page that connects afterwards is answered.
TEST(GameHostBrain, AGameLeftBeforeAnyJarWorldGivesTheJarBack) {
  BrainServerRig rig;
  {
    test::WebSocketClient page(rig.transport->port());
    ASSERT_TRUE(rig.open_game(page));
    ASSERT_TRUE(page.send_text(kHello));
    ASSERT_TRUE(rig.pump_until([&] { return rig.acquired(); }));
    ASSERT_TRUE(rig.host->active());
  }
  const auto left = std::chrono::steady_clock::now();
  // The jar page connects at once and says what the jar page says on opening; while the host is
  // still returning, its messages are the host's.
  test::WebSocketClient jar(rig.transport->port());
  ASSERT_TRUE(rig.open_jar(jar));
  const std::string introduction[] = {R"({"type":"mode","mode":"jar"})",
                                      R"({"type":"world","block":"mood=awake\nt1=in the jar, looking out"})"};
  for (const std::string& text : introduction) jar.send_text(text);

  // The page hears the session end and says its world again, as the jar page does.
  const auto ended = rig.next_message(
      jar,
      [](const json& message) { return message.value("type", "") == "game_session" && !message.value("active", true); },
      15000);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->value("cacheReady", false), true);
  EXPECT_FALSE(rig.logged("resume: jar restoration failed"));
  EXPECT_EQ(rig.game_state().value("state", ""), "dormant");
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(15));

  for (const std::string& text : introduction) ASSERT_TRUE(jar.send_text(text));
  ASSERT_TRUE(jar.send_text(R"({"type":"text_message","text":"are you back?"})"));
  const auto done = rig.next_of_type(jar, "assistant_done", 10000);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["text"], "Hello there.");
  EXPECT_FALSE(rig.host->active());
  EXPECT_FALSE(jar.closed());
}

}  // namespace
}  // namespace pimlet
