/*
 * Checks the host's time-driven behaviour and the later life of a session. This covers hello
 * timeouts for silent sockets, transport pings and expiry, and model heartbeats. It also covers
 * the relay of runtime messages to the game page, the jar page and the voice endpoint, the HTTP
 * state and disconnect routes, the release-and-restore path back to the jar, and restarts of the
 * office game on one lease. Rig mirrors the first file's rig, but its factory can be told to
 * throw, and TestHost exposes restart. Each deadline is checked by calling tick with chosen times
 * on either side of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "game/host/game_host.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"

namespace pimlet {
namespace {

using nlohmann::json;

// Hello template; Rig::hello fills in the game id with snprintf.
constexpr const char* kHello = R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"%s"})";

// Makes restart callable from the tests; the page can also reach it with a game_restart message.
class TestHost : public GameHost {
 public:
  using GameHost::GameHost;
  using GameHost::restart;
};

struct Rig {
  Rig() {
    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    // Builds a fake runtime unless factory_throws is set, which lets a test make a later
    // construction, such as the one after a restart, fail.
    options.make_runtime = [this](GameRuntime::Deps deps, GameRuntime::Options opts, double) {
      if (factory_throws) throw std::runtime_error("office map unreadable");
      auto made = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
      runtime = made.get();
      return made;
    };
    host = std::make_unique<TestHost>(companion, std::move(options));
    host->set_link(&link);
  }
  void hello(std::uint64_t peer, double now, const std::string& game = "pimlet_web") {
    // 160 bytes fits the template and the short game ids used here; snprintf would cut off a
    // longer text.
    char text[160];
    std::snprintf(text, sizeof text, kHello, game.c_str());
    host->client_opened(peer, now);
    host->client_message(peer, text, now);
  }
  void start(std::uint64_t peer, double now, const std::string& game = "pimlet_web") {
    hello(peer, now, game);
    // Grants the lease at once, so the runtime exists before start returns.
    companion.hooks.task_result(companion.lease_answer(200));
  }
  // Builds the answer to the outstanding heartbeat. Its ticket must be captured from the
  // companion's next_ticket before the tick that issues the heartbeat, or it will not match.
  brain::TaskResult heartbeat_answer(std::int32_t status, std::string error = {}) const {
    brain::TaskResult result;
    result.kind = 4;
    result.ticket = next_heartbeat_ticket;
    result.control.status = status;
    result.error = std::move(error);
    return result;
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  test::RecordingGameLink link;
  test::ScriptedGameCompanion companion;
  std::vector<std::string> log;
  test::FakeGameRuntime* runtime = nullptr;
  std::unique_ptr<TestHost> host;
  // The ticket the companion will hand to its next request, copied just before the tick that sends
  // a heartbeat.
  std::uint64_t next_heartbeat_ticket = 0;
  bool factory_throws = false;
};

// next_deadline reports the earliest hello timeout among pending sockets: the open time plus
// 5000.001. Peer 1, opened at 1000, gives 6000.001, and a tick at exactly 6000 closes nothing.
TEST(GameHostTimers, PagesThatNeverSayHelloAreClosedInOrder) {
  Rig rig;
  // With nothing open there is no deadline, reported as infinity.
  EXPECT_EQ(rig.host->next_deadline(0), std::numeric_limits<double>::infinity());
  rig.host->client_opened(1, 1000);
  rig.host->client_opened(2, 2000);
  // Peer 3 was opened after peer 2 but at an earlier time, so after peer 1 it comes next, at 1500
  // + 5000.001 = 6500.001.
  rig.host->client_opened(3, 1500);
  EXPECT_DOUBLE_EQ(rig.host->next_deadline(1200), 6000.001);
  rig.host->tick(6000);
  EXPECT_TRUE(rig.link.closed.empty());
  rig.host->tick(6000.001);
  EXPECT_EQ(rig.link.closed, (std::set<std::uint64_t>{1}));
  EXPECT_EQ(rig.host->pending_count(), 2u);
  EXPECT_DOUBLE_EQ(rig.host->next_deadline(6001), 6500.001);
  rig.host->client_message(2, R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})", 6002);
  EXPECT_TRUE(rig.host->active());
  // Once peer 2 holds the session, its own timer, 11 ms after the hello, comes before peer 3's
  // timeout.
  EXPECT_DOUBLE_EQ(rig.host->next_deadline(6003), 6013);
  // 6600 passes peer 3's deadline; the hello took peer 2 out of the pending set, so only peers 1
  // and 3 are closed.
  rig.host->tick(6600);
  EXPECT_EQ(rig.link.closed, (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(rig.host->pending_count(), 0u);
}

// Transport keepalive: the first ping goes out at 1000 and not again at 1500, and only the
// session's own socket refreshes the silence limit.
TEST(GameHostTimers, ASilentPageLosesItsSession) {
  Rig rig;
  rig.start(1, 0);
  rig.host->tick(999);
  EXPECT_TRUE(rig.link.pings.empty());
  rig.host->tick(1000);
  rig.host->tick(1500);
  EXPECT_EQ(rig.link.pings, std::vector<std::uint64_t>{1});
  rig.host->client_activity(1, 2000);
  rig.host->client_activity(7, 4000);  // another socket's pong keeps nothing alive
  // With the last activity at 2000, the session survives the tick at 5000, which sends the second
  // ping, and expires by 5000.5.
  rig.host->tick(5000);
  EXPECT_TRUE(rig.host->active());
  EXPECT_EQ(rig.link.pings.size(), 2u);
  rig.host->tick(5000.5);
  // Expiry first marks the client ended; the next tick removes it, closes the socket and logs the
  // reason.
  EXPECT_TRUE(rig.host->client()->ended);
  rig.host->tick(5001);
  EXPECT_FALSE(rig.host->active());
  EXPECT_TRUE(rig.logged("returning: game transport heartbeat expired"));
  EXPECT_TRUE(rig.link.closed.contains(1));
}

// The model heartbeat starts only after the lease is granted, and only one is outstanding at a
// time. No new one is sent until the last is answered, and then not until 5000 ms after the
// previous send: the first at 20, the second at 6500, none at 9000.
TEST(GameHostTimers, ModelHeartbeatsFollowTheLeaseOneAtATime) {
  Rig rig;
  rig.hello(1, 0);
  rig.host->tick(10);
  EXPECT_TRUE(rig.companion.heartbeats.empty());  // not before the lease
  rig.next_heartbeat_ticket = rig.companion.next_ticket;
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  // Captured right before the tick that sends the heartbeat, so heartbeat_answer carries its
  // ticket.
  rig.next_heartbeat_ticket = rig.companion.next_ticket;
  rig.host->tick(20);
  ASSERT_EQ(rig.companion.heartbeats.size(), 1u);
  EXPECT_EQ(rig.companion.heartbeats[0], rig.host->client()->id);
  // Activity keeps the transport alive through 6000 while the heartbeat stays unanswered; none of
  // these ticks sends another.
  for (double t : {1000.0, 2000.0, 5020.0, 6000.0}) {
    rig.host->client_activity(1, t);
    rig.host->tick(t);
  }
  EXPECT_EQ(rig.companion.heartbeats.size(), 1u);  // the first is still unanswered
  rig.companion.hooks.task_result(rig.heartbeat_answer(200));
  rig.next_heartbeat_ticket = rig.companion.next_ticket;
  rig.host->client_activity(1, 6500);
  rig.host->tick(6500);
  EXPECT_EQ(rig.companion.heartbeats.size(), 2u);
  rig.host->client_activity(1, 9000);
  rig.host->tick(9000);
  EXPECT_EQ(rig.companion.heartbeats.size(), 2u);  // answered, but 5000 ms have not passed

  // A failed heartbeat ends the session: the page gets the error prefixed with Model connection
  // lost, and the return is logged.
  rig.companion.hooks.task_result(rig.heartbeat_answer(503, "model unloaded"));
  EXPECT_EQ(rig.link.last_error(1), "Model connection lost: model unloaded");
  EXPECT_TRUE(rig.host->client()->ended);
  EXPECT_TRUE(rig.logged("returning: model heartbeat failed"));
}

// An exception from the runtime's tick, from a publish or from an audio change is caught inside
// the host. The page gets its text, tick failures are logged, and the session stays active.
TEST(GameHostTimers, NoExceptionLeavesTheTransportCalls) {
  Rig rig;
  rig.start(1, 0);
  rig.runtime->tick_throws = true;
  EXPECT_NO_THROW(rig.host->tick(10));
  EXPECT_EQ(rig.link.last_error(1), "tick broke");
  EXPECT_TRUE(rig.logged("tick failed: tick broke"));
  EXPECT_TRUE(rig.host->active());
  rig.runtime->throws = true;
  EXPECT_NO_THROW(rig.host->publish_session(20));
  EXPECT_NO_THROW(rig.host->app_audio_changed(30));
  EXPECT_EQ(rig.link.last_error(1), "runtime broke");
}

// Messages the runtime sends go to the game page stamped with the host clock unless they carry
// their own at, and a copy tagged with gameSession goes to the jar page.
TEST(GameHostRelay, MessagesReachBothPagesWithTheirBookkeeping) {
  Rig rig;
  rig.start(1, 0, "tallyhall");
  const std::string id = rig.host->client()->id;
  auto& send = rig.runtime->deps.send;
  rig.link.sent.clear();
  rig.link.jar.clear();
  // The clock is now 50, which becomes the at of the first delta below.
  rig.host->client_activity(1, 50);

  send({{"type", "assistant_delta"}, {"text", "Wo"}});
  send({{"type", "assistant_delta"}, {"text", "Woof"}, {"at", 7}});
  ASSERT_EQ(rig.link.to(1).size(), 2u);
  EXPECT_EQ(rig.link.to(1)[0]["at"], 50.0);
  EXPECT_EQ(rig.link.to(1)[1]["at"], 7);
  json copy = rig.link.to(1)[1];
  copy["gameSession"] = id;
  EXPECT_EQ(rig.link.jar.back(), copy);
  // Deltas replace rather than append: after Wo and Woof the stored text is Woof.
  EXPECT_EQ(rig.host->client()->assistant_text, "Woof");

  // For the voice pipeline only.
  send({{"type", "assistant_speaking"}, {"active", true}});
  send({{"type", "pipeline_reset"}, {"reason", "hidden"}});
  EXPECT_EQ(rig.link.to(1).size(), 2u);
  EXPECT_EQ(rig.link.jar.size(), 2u);
  // The endpoint gets the compact dump with keys in sorted order, and pipeline_reset is renamed
  // reset; neither message reaches either page.
  EXPECT_EQ(rig.link.endpoint, (std::vector<std::string>{R"({"active":true,"type":"assistant_speaking"})",
                                                         R"({"reason":"hidden","type":"reset"})"}));
  EXPECT_FALSE(rig.host->client()->assistant_active);

  // Audio serials: at most 32, the smallest goes; a text serial is relayed, not recorded.
  for (int serial = 1; serial <= 33; ++serial)
    send({{"type", "assistant_start"}, {"audioSerial", serial}, {"requestId", "r" + std::to_string(serial)}});
  // The text serial 40 is not recorded. After 33 numbered starts the map holds 32 entries, with
  // serial 1, the smallest, gone.
  send({{"type", "assistant_start"}, {"audioSerial", "40"}, {"requestId", "text"}});
  send({{"type", "assistant_start"}, {"audioSerial", -5}, {"requestId", "negative"}});
  const auto& requests = rig.host->client()->audio_requests;
  EXPECT_EQ(requests.size(), 32u);
  EXPECT_FALSE(requests.contains(1));
  EXPECT_FALSE(requests.contains(40));
  EXPECT_EQ(requests.at(33), "r33");
  // Each assistant_start clears the stored assistant text.
  EXPECT_EQ(rig.host->client()->assistant_text, "");

  // The office phone's first audio is announced once, to the game page only.
  send({{"type", "assistant_start"}, {"audioSerial", 50}, {"requestId", "phone"}, {"reason", "office phone"}});
  const auto jar_before = rig.link.jar.size();
  // A second first_audio for the same serial announces nothing new, though the runtime still hears
  // both as turn timings.
  rig.companion.hooks.first_audio(50);
  rig.companion.hooks.first_audio(50);
  const auto page = rig.link.to(1);
  EXPECT_EQ(std::count_if(page.begin(), page.end(), [](const json& m) { return m["type"] == "office_greeting_ready"; }),
            1);
  EXPECT_EQ(page.back(), (json{{"type", "office_greeting_ready"}, {"requestId", "phone"}, {"at", 50.0}}));
  EXPECT_EQ(rig.link.jar.size(), jar_before);
  EXPECT_EQ(rig.runtime->calls, (std::vector<std::string>{"turn_timing 50", "turn_timing 50"}));

  // An aborted phone reply announces nothing.
  send({{"type", "assistant_start"}, {"audioSerial", 51}, {"requestId", "phone2"}, {"reason", "office phone"}});
  send({{"type", "assistant_abort"}});
  rig.companion.hooks.first_audio(51);
  EXPECT_EQ(rig.link.to(1).back()["type"], "assistant_abort");
}

// Relayed messages also produce log lines. Reply lines add route and reason only when metrics is
// an object. Prefill lines print flags bare and numbers as integers: 12.9 becomes 12, 1e300 is
// held to 9000000000000000000, and a non-number becomes 0.
TEST(GameHostRelay, LogLinesOfTheRelayedMessages) {
  Rig rig;
  rig.start(1, 0);
  auto& send = rig.runtime->deps.send;
  send({{"type", "assistant_done"}, {"text", "Sit."}, {"metrics", {{"route", "fast"}, {"reason", "command"}}}});
  send({{"type", "assistant_done"}, {"text", "Hm."}, {"metrics", "fast"}});
  send(
      {{"type", "brain_prefill"}, {"how", "warm"}, {"idle", true}, {"computed", 12.9}, {"reused", 1e300}, {"ms", "x"}});
  send({{"type", "runtime_log"}, {"component", "pointer"}, {"text", "\xff"}});
  send({{"type", "runtime_log"}, {"component", "other"}});
  for (const char* line : {"reply: Sit. (fast: command)", "reply: Hm.",
                           "prefill: how=warm idle computed=12 reused=9000000000000000000 ms=0"})
    EXPECT_TRUE(rig.logged(line)) << line;
  // Only runtime_log messages from the pointer component are logged, as the whole message with the
  // invalid byte replaced by the replacement character; other components log nothing.
  EXPECT_TRUE(rig.logged("pointer: {\"component\":\"pointer\",\"text\":\"\xef\xbf\xbd\",\"type\":\"runtime_log\"}"));
  EXPECT_EQ(std::count_if(rig.log.begin(), rig.log.end(), [](const std::string& l) { return l.starts_with("other"); }),
            0);
}

// publish_session resends the session state for a jar page that has reconnected. Before the
// runtime exists it sends only game_session with ready false; afterwards it sends ready, the
// game_ready message and the runtime's emotions.
TEST(GameHostRelay, PublishingTheSessionToAReconnectedJarPage) {
  Rig rig;
  rig.hello(1, 0);
  rig.link.sent.clear();
  rig.link.jar.clear();
  rig.host->publish_session(10);  // no runtime yet
  ASSERT_EQ(rig.link.jar.size(), 1u);
  EXPECT_EQ(rig.link.jar[0]["ready"], false);
  EXPECT_EQ(rig.link.to(1),
            (std::vector<json>{{{"type", "app_audio"}, {"connected", true}, {"state", "unknown"}, {"at", 10.0}}}));

  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  rig.runtime->emotions = {{"joy", 1}};
  rig.link.jar.clear();
  // In this rig the audio change reports disconnected. The runtime drops app audio, clears
  // reactions and cancels the reply and the text, and the endpoint gets a reset.
  rig.host->app_audio_changed(20);
  EXPECT_EQ(rig.link.to(1).back()["state"], "disconnected");
  EXPECT_EQ(rig.runtime->calls, (std::vector<std::string>{"app audio off", "clear reactions",
                                                          "cancel reply app audio disconnected", "cancel text"}));
  EXPECT_EQ(rig.link.endpoint.back(), R"({"reason":"app disconnected","type":"reset"})");
  rig.host->publish_session(30);
  std::vector<std::string> types;
  for (const auto& message : rig.link.jar) types.push_back(message["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"game_session", "game_ready", "game_emotions"}));
  EXPECT_EQ(rig.link.jar[0]["ready"], true);
  EXPECT_EQ(rig.link.jar[2]["emotions"], (json{{"joy", 1}}));
  // Each publish also sends app_audio to the page, here reporting unknown again.
  EXPECT_EQ(rig.link.to(1).back()["state"], "unknown");
}

// GET /api/game reports the state as dormant, starting after the hello, connected once the runtime
// runs, and returning after a disconnect; any other path gets 404.
TEST(GameHostHttp, StateAndDisconnect) {
  Rig rig;
  const auto state = [&](GameHost& host) { return json::parse(host.handle_http("GET", "/api/game", "", "", 0).body); };
  EXPECT_EQ(state(*rig.host), (json{{"protocol", "pimlet-game/1"},
                                    {"state", "dormant"},
                                    {"game", nullptr},
                                    {"audioOwner", "app"},
                                    {"appConnected", true}}));
  rig.hello(1, 0);
  EXPECT_EQ(state(*rig.host)["state"], "starting");
  EXPECT_EQ(state(*rig.host)["game"], "pimlet_web");
  rig.companion.hooks.task_result(rig.companion.lease_answer(200));
  EXPECT_EQ(state(*rig.host)["state"], "connected");
  const auto missing = rig.host->handle_http("GET", "/api/games", "", "", 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found"})");

  const std::string id = rig.host->client()->id;
  struct Case {
    const char* method;
    std::string query;
    const char* origin;
    int status;
    const char* body;
  };
  // GET and foreign origins, including a loopback address used as a host-name prefix, get 403. A
  // wrong, missing or extended session id gets 204 with nothing done.
  const Case refused[] = {
      {"GET", "session=" + id, "", 403, "{}"},
      {"POST", "session=" + id, "http://evil.example", 403, "{}"},
      {"POST", "session=" + id, "http://127.0.0.1.evil.example", 403, "{}"},
      {"POST", "session=wrong", "", 204, ""},
      {"POST", "", "", 204, ""},
      {"POST", "session=" + id + "x", "http://127.0.0.1:8791", 204, ""},
  };
  for (const auto& c : refused) {
    const auto reply = rig.host->handle_http(c.method, "/api/game/disconnect", c.query, c.origin, 1);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.query << " " << c.origin;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(rig.host->active());
  }
  // The session parameter is found among other parameters, and a loopback origin with a port is
  // accepted.
  const auto reply =
      rig.host->handle_http("POST", "/api/game/disconnect", "x=1&session=" + id + "&y=2", "http://127.0.0.1:8791", 2);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(state(*rig.host)["state"], "returning");
  // The disconnect sets returning; the next tick completes it and clears the game.
  rig.host->tick(3);
  EXPECT_FALSE(rig.host->active());
  EXPECT_EQ(state(*rig.host)["state"], "dormant");
  EXPECT_EQ(state(*rig.host)["game"], nullptr);
  EXPECT_TRUE(rig.logged("returning: page exit"));

  // Default options leave the host with no link, which the state reports as appConnected false.
  GameHost unlinked(rig.companion, {});
  EXPECT_EQ(state(unlinked)["appConnected"], false);
}

// Ending runs once: speech stops, memory is saved and the lease is released. The restore begins
// when the release answer arrives, after 5000 ms without one, or at once if the release was
// refused with ticket 0.
TEST(GameHostEnd, ReleaseThenReturnToTheJar) {
  // The release answered, given up, or refused; each closes the session and starts the restore.
  struct Case {
    const char* name;
    std::uint64_t release_ticket;
    bool answered;
  };
  const Case cases[] = {{"answered", 90, true}, {"never answered", 90, false}, {"refused", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.companion.release_ticket = c.release_ticket;
    rig.start(1, 0);
    rig.runtime->summary = {{"at", 0}, {"trip", "ok"}};
    rig.runtime->carried = true;
    rig.host->handle_http("POST", "/api/game/disconnect", "session=" + rig.host->client()->id, "", 100);
    rig.host->client_closed(1, 101);  // a second end changes nothing
    EXPECT_EQ(std::count_if(rig.log.begin(), rig.log.end(), [](auto& l) { return l.starts_with("returning:"); }), 1);
    EXPECT_EQ(rig.companion.speech_stops, 1);
    EXPECT_EQ(rig.companion.memory_saves, 1);
    EXPECT_EQ(rig.companion.releases.size(), 1u);
    const bool waits = c.release_ticket != 0;
    EXPECT_EQ(rig.companion.restores, waits ? 0 : 1);
    if (c.answered) {
      brain::TaskResult release;
      release.kind = 4;
      release.ticket = c.release_ticket;
      rig.companion.hooks.task_result(release);
    } else if (waits) {
      rig.host->tick(5099);
      EXPECT_EQ(rig.companion.restores, 0);
      // The disconnect at 100 plus 5000 ms puts the timeout at 5100; at 5099 the host still waits.
      rig.host->tick(5100);
      EXPECT_TRUE(rig.logged("cleanup: release timed out"));
    }
    EXPECT_EQ(rig.companion.restores, 1);
    // The runtime's summary is handed back to the companion with the return.
    EXPECT_EQ(rig.companion.returned, (std::vector<json>{{{"at", 0}, {"trip", "ok"}}}));
    rig.host->tick(5200);
    EXPECT_FALSE(rig.host->active());
    // The final jar message reports the cache ready and the session inactive.
    EXPECT_EQ(rig.link.jar.back()["cacheReady"], true);
    EXPECT_EQ(rig.link.jar.back()["active"], false);
  }
}

// A throwing memory save or speech stop is logged, and the later steps still run: the lease is
// released, the socket closed, and the restore follows the release answer.
TEST(GameHostEnd, AFailingStepStillGivesTheBrainBack) {
  // Before, a throwing step left the lease held and every later page "busy" until the program restarted.
  struct Case {
    const char* name;
    bool memory_save_throws;
    bool speech_stop_throws;
    const char* logged;
  };
  const Case cases[] = {{"memory save", true, false, "returning: memory save failed: disk full"},
                        {"speech stop", false, true, "returning: speech stop failed: speech engine gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.companion.release_ticket = 90;
    rig.start(1, 0);
    rig.runtime->summary = {{"at", 0}, {"trip", "ok"}};
    rig.companion.memory_save_throws = c.memory_save_throws;
    rig.companion.speech_stop_throws = c.speech_stop_throws;
    rig.host->client_closed(1, 100);
    EXPECT_TRUE(rig.logged(c.logged));
    EXPECT_EQ(rig.companion.releases, (std::vector<std::string>{rig.host->client()->id}));
    EXPECT_EQ(rig.companion.speech_stops, 1);
    EXPECT_EQ(rig.companion.memory_saves, 1);
    EXPECT_TRUE(rig.link.closed.count(1));

    brain::TaskResult release;
    release.kind = 4;
    release.ticket = 90;
    rig.companion.hooks.task_result(release);
    EXPECT_EQ(rig.companion.restores, 1);
    EXPECT_EQ(rig.companion.returned, (std::vector<json>{{{"at", 0}, {"trip", "ok"}}}));
    rig.host->tick(200);
    rig.host->tick(300);
    EXPECT_FALSE(rig.host->active());
    // Later ticks do not restore a second time.
    EXPECT_EQ(rig.companion.restores, 1);

    // The next page, a minute later, gets the brain.
    rig.hello(2, 60100);
    EXPECT_TRUE(rig.host->active());
    EXPECT_EQ(rig.companion.leases.size(), 2u);
    EXPECT_EQ(rig.link.last_error(2), "");
  }
}

// A summary stamped at 1000, with the end at 61000, 60000 ms later, is not handed back, though the
// restore still runs.
TEST(GameHostEnd, OldVisitSummariesAreNotHandedBack) {
  Rig rig;
  rig.start(1, 0);
  rig.runtime->summary = {{"at", 1000}, {"trip", "old"}};
  rig.host->handle_http("POST", "/api/game/disconnect", "session=" + rig.host->client()->id, "", 61000);
  EXPECT_TRUE(rig.companion.returned.empty());
  EXPECT_EQ(rig.companion.restores, 1);
}

// The session stays active while the jar restore runs. Once it is done, the host waits up to 2500
// ms for the greeting, from 20000 to 22500, and then goes dormant even if the greeting never
// played.
TEST(GameHostEnd, TheReturnWaitsForTheRestoreAndTheGreeting) {
  Rig rig;
  rig.start(1, 0);
  rig.companion.restore = GameCompanion::JarRestore::running;
  rig.companion.greeting_waiting = true;
  rig.host->client_closed(1, 100);
  rig.host->tick(10000);
  EXPECT_TRUE(rig.host->active());
  rig.companion.restore = GameCompanion::JarRestore::done;
  rig.host->tick(20000);  // the greeting wait begins here
  rig.host->tick(22499);
  EXPECT_TRUE(rig.host->active());
  rig.host->tick(22500);  // it never played: the wait ends anyway
  EXPECT_FALSE(rig.host->active());
  EXPECT_TRUE(rig.logged("dormant"));

  Rig failed;
  failed.start(1, 0);
  failed.companion.restore = GameCompanion::JarRestore::failed;
  failed.companion.greeting_waiting = true;  // not waited for after a failed restore
  // A failed restore marks the client and tells the jar page with restoreError. It is logged once,
  // however many ticks follow.
  failed.host->client_closed(1, 100);
  failed.host->tick(200);
  EXPECT_TRUE(failed.host->active());
  EXPECT_TRUE(failed.host->client()->restore_error);
  EXPECT_EQ(failed.link.jar.back()["restoreError"], true);
  EXPECT_TRUE(failed.logged("resume: jar restoration failed"));
  failed.host->tick(300);
  EXPECT_EQ(std::count_if(failed.log.begin(), failed.log.end(),
                          [](auto& l) { return l == "resume: jar restoration failed"; }),
            1);
}

// Restart applies only to the office game; for the other game id it changes nothing and stops no
// speech.
TEST(GameHostRestart, TheOfficeGameStartsAgainOnTheSameLease) {
  const auto types = [](const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["type"]);
    return out;
  };
  Rig web;
  web.start(1, 0);
  web.host->restart(10);
  EXPECT_FALSE(web.host->client()->restarting);
  EXPECT_EQ(web.companion.speech_stops, 0);

  Rig rig;
  rig.start(1, 0, "tallyhall");
  auto* first = rig.runtime;
  first->carried = true;
  rig.link.sent.clear();
  rig.link.jar.clear();
  rig.link.endpoint.clear();
  // The first restart tells the page game_restarting, stops playback on the page and the endpoint,
  // and stops speech. The second, at 11, is ignored while the first is pending.
  rig.host->restart(10);
  rig.host->restart(11);  // ignored while restarting
  EXPECT_EQ(types(rig.link.to(1)), (std::vector<std::string>{"game_restarting", "playback_stop"}));
  EXPECT_EQ(rig.link.to(1)[1]["reason"], "game restart");
  EXPECT_EQ(rig.link.endpoint.front(), R"({"type":"playback_stop"})");
  EXPECT_EQ(rig.companion.speech_stops, 1);
  brain::TaskResult reset;
  reset.kind = 1;
  reset.ticket = 70;
  // The reset answer with the reset ticket builds a new runtime on the same lease at generation 2.
  // game_restarted is stamped 11, the clock left by the ignored call.
  rig.companion.hooks.task_result(reset);
  ASSERT_NE(rig.runtime, first);
  EXPECT_TRUE(rig.runtime->carried);
  EXPECT_EQ(rig.runtime->options.restart_generation, 2);
  EXPECT_EQ(rig.link.to(1).back(),
            (json{{"type", "game_restarted"}, {"sessionId", rig.host->client()->id}, {"at", 11.0}}));
  EXPECT_TRUE(rig.logged("restarted; retained office model lease"));
  EXPECT_EQ(rig.companion.leases.size(), 1u);
  // The jar page hears each of them, tagged with the session.
  EXPECT_EQ(types(rig.link.jar), (std::vector<std::string>{"game_restarting", "playback_stop", "game_restarted"}));
  for (const auto& message : rig.link.jar) EXPECT_EQ(message["gameSession"], rig.host->client()->id);

  // A refused reset, a failed reset, and a construction that throws.
  for (const std::string failure : {"refused", "failed", "throws"}) {
    SCOPED_TRACE(failure);
    Rig office;
    office.start(1, 0, "tallyhall");
    office.companion.reset_ticket = failure == "refused" ? 0 : 70;
    office.factory_throws = failure == "throws";
    office.host->restart(10);
    brain::TaskResult answer;
    answer.kind = 1;
    answer.ticket = 70;
    answer.error = failure == "failed" ? "context lost" : "";
    if (failure != "refused") office.companion.hooks.task_result(answer);
    const std::vector<json> page = office.link.to(1);
    const auto refused =
        std::find_if(page.begin(), page.end(), [](const json& m) { return m["type"] == "game_restart_error"; });
    ASSERT_NE(refused, page.end());
    EXPECT_EQ((*refused)["message"], "Could not prepare the next attempt. Try again.");
    const auto mirrored = std::find_if(office.link.jar.begin(), office.link.jar.end(),
                                       [](const json& m) { return m["type"] == "game_restart_error"; });
    ASSERT_NE(mirrored, office.link.jar.end());
    EXPECT_EQ((*mirrored)["gameSession"], office.host->client()->id);
    EXPECT_FALSE(office.host->client()->restarting);
    EXPECT_TRUE(office.host->active());
    if (failure != "throws") {
      // The stopped old runtime stays and the page may ask again.
      EXPECT_TRUE(office.host->runtime_ready());
      EXPECT_TRUE(office.companion.releases.empty());
      continue;
    }
    // Without a runtime the session could take nothing more: it ends and the brain goes back to the jar.
    EXPECT_TRUE(office.logged("restart: office map unreadable"));
    EXPECT_TRUE(office.logged("returning: restart failed"));
    EXPECT_FALSE(office.host->runtime_ready());
    EXPECT_TRUE(office.host->client()->ended);
    // The release and restore run as on any end, and a fresh hello afterwards takes a new lease.
    EXPECT_EQ(office.companion.releases.size(), 1u);
    EXPECT_EQ(office.companion.restores, 1);
    EXPECT_TRUE(office.link.closed.count(1));
    office.host->tick(30);
    EXPECT_FALSE(office.host->active());
    office.factory_throws = false;
    office.hello(2, 100, "tallyhall");
    EXPECT_EQ(office.companion.leases.size(), 2u);
  }
}

// A restart whose step throws still runs the steps after it, is refused at once, and leaves the session
// taking the page's messages; a later restart asks the brain for a reset again.
TEST(GameHostRestart, AStepThatThrowsRefusesTheAttemptAndTheSessionHearsOn) {
  struct Case {
    const char* step;
    bool runtime_stop_throws, speech_stop_throws, reset_throws;
    const char* logged;
  };
  const Case cases[] = {
      {"runtime stop", true, false, false, "restart: runtime stop failed: runtime would not stop"},
      {"speech stop", false, true, false, "restart: speech stop failed: speech engine gone"},
      {"context reset", false, false, true, "restart: context reset failed: brain queue closed"},
  };
  const auto count = [](const std::vector<json>& messages, const std::string& type) {
    return std::count_if(messages.begin(), messages.end(), [&](const json& m) { return m["type"] == type; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Rig rig;
    rig.start(1, 0, "tallyhall");
    test::FakeGameRuntime* first = rig.runtime;
    first->stop_throws = c.runtime_stop_throws;
    rig.companion.speech_stop_throws = c.speech_stop_throws;
    rig.companion.reset_throws = c.reset_throws;
    // The restart arrives from the page as a game_restart message. The step that throws is logged
    // with its own text and with a line naming the step.
    rig.host->client_message(1, R"({"type":"game_restart"})", 10);

    EXPECT_TRUE(rig.logged(c.logged));
    EXPECT_TRUE(rig.logged("restart: " + std::string(c.step) + " failed"));
    // Every step ran, the one that threw and those after it.
    EXPECT_EQ(first->stops, 1);
    EXPECT_EQ(rig.companion.speech_stops, 1);
    EXPECT_EQ(rig.companion.resets, 1);
    const std::vector<json> page = rig.link.to(1);
    ASSERT_EQ(count(page, "game_restart_error"), 1);
    EXPECT_EQ(page.back(), (json{{"type", "game_restart_error"},
                                 {"message", "Could not prepare the next attempt. Try again."},
                                 {"at", 10.0}}));
    EXPECT_FALSE(rig.host->client()->restarting);

    // The brain's answer to a reset asked for a refused attempt starts nothing.
    brain::TaskResult late;
    late.kind = 1;
    late.ticket = 70;
    // Ticket 70 is the reset ticket the scripted companion hands out when none is set, as the
    // previous test shows.
    rig.companion.hooks.task_result(late);
    EXPECT_EQ(rig.runtime, first);
    EXPECT_EQ(count(rig.link.to(1), "game_restarted"), 0);

    // The page is heard: its world reaches the runtime.
    rig.host->client_message(1, R"({"type":"world_state","state":{"scene":"lobby"}})", 20);
    EXPECT_EQ(std::count(first->calls.begin(), first->calls.end(), R"(world_state {"scene":"lobby"})"), 1);

    // Asked again, the brain is asked for a reset again, and this time the attempt starts.
    first->stop_throws = rig.companion.speech_stop_throws = rig.companion.reset_throws = false;
    // With nothing throwing, the second request calls reset again, and the same late answer now
    // starts the new runtime.
    rig.host->client_message(1, R"({"type":"game_restart"})", 30);
    EXPECT_EQ(rig.companion.resets, 2);
    EXPECT_TRUE(rig.host->client()->restarting);
    rig.companion.hooks.task_result(late);
    EXPECT_NE(rig.runtime, first);
    EXPECT_FALSE(rig.host->client()->restarting);
    EXPECT_EQ(rig.link.to(1).back()["type"], "game_restarted");
  }
}

}  // namespace
}  // namespace pimlet
