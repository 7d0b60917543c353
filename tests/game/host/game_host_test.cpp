/*
 * Drives the game host through a recording link, a scripted companion and a fake runtime to check
 * how a page's hello is admitted, how lease answers build or refuse the runtime, and what session
 * ids look like. It also covers message dispatch, hook failures, the throttle and the write-back
 * of emotions. Each test builds a HostRig, which wires a RecordingHost to these doubles and keeps
 * a borrowed pointer to whatever runtime the factory made. Time is passed as the now argument of
 * each call, so the tests step the host's clock by hand. client_activity on peer 0 moves that
 * clock without any socket.
 */
#include "game/host/game_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"
#include "text/embedded_asset.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using nlohmann::json;

// The one hello every admission test accepts; the refusal cases vary its protocol, game id, type
// or shape.
constexpr const char* kHello = R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})";
// Refusal text sent both when a session already holds the brain and when the companion is not
// loaded.
constexpr const char* kBusy = "The local companion is busy or still waking.";

// Records the dispatch of the active page's messages, and throws for "explode".
class RecordingHost : public GameHost {
 public:
  using GameHost::GameHost;
  // Every message the host hands to game_message, in order, including the empty objects it
  // substitutes for non-object texts.
  std::vector<nlohmann::ordered_json> dispatched;

 protected:
  // Records before throwing, so a failing message still shows up in dispatched; the dispatch test
  // expects the host to turn the exception into a game_error.
  void game_message(Client&, const nlohmann::ordered_json& message, double) override {
    dispatched.push_back(message);
    if (message.value("type", "") == "explode") throw std::runtime_error("bad message");
  }
};

struct HostRig {
  // With no factory given, the rig installs one that builds a FakeGameRuntime and remembers it in
  // runtime. A null bytes function leaves the host to its own random source, which the session id
  // test relies on.
  explicit HostRig(GameRuntimeFactory factory = nullptr, std::function<bool(void*, std::size_t)> bytes = nullptr) {
    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    // A fixed random value keeps anything the host draws from it repeatable between runs.
    options.random = [] { return 0.25; };
    options.random_bytes = std::move(bytes);
    options.make_runtime =
        factory ? std::move(factory) : [this](GameRuntime::Deps deps, GameRuntime::Options opts, double) {
          auto made = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
          // Ownership passes to the host with the returned unique_ptr; runtime is only a borrowed
          // pointer for assertions.
          runtime = made.get();
          return made;
        };
    host = std::make_unique<RecordingHost>(companion, std::move(options));
    // Every reply, close and jar message in these tests is observed through this recording link.
    host->set_link(&link);
  }

  // Opens a socket and says a hello on it.
  void hello(std::uint64_t peer, double now, const char* text = kHello) {
    host->client_opened(peer, now);
    host->client_message(peer, text, now);
  }
  // Feeds the companion's scripted answer to the pending lease request through the hook the host
  // installed; status 200 with no error is a granted lease.
  void answer_lease(std::int32_t status, std::string error = {}, std::string detail = {}) {
    companion.hooks.task_result(companion.lease_answer(status, std::move(error), std::move(detail)));
  }
  // A session whose lease was granted.
  void start(std::uint64_t peer, double now) {
    hello(peer, now);
    answer_lease(200);
  }

  test::RecordingGameLink link;
  test::ScriptedGameCompanion companion;
  std::vector<std::string> log;
  test::FakeGameRuntime* runtime = nullptr;
  std::unique_ptr<RecordingHost> host;
};

// Admission happens in two stages: the hello makes the session active and asks for a lease, and
// only the lease answer builds the runtime.
TEST(GameHostAdmission, AcceptedHelloLeasesTheBrainAndAnnouncesReady) {
  HostRig rig;
  rig.hello(1, 100);
  ASSERT_TRUE(rig.host->active());
  EXPECT_FALSE(rig.host->runtime_ready());
  // The game page hears of the jar page's audio; the jar page that a session is starting.
  const json audio = {{"type", "app_audio"}, {"connected", true}, {"state", "unknown"}, {"at", 100.0}};
  EXPECT_EQ(rig.link.to(1), std::vector<json>{audio});
  ASSERT_EQ(rig.link.jar.size(), 1u);
  EXPECT_EQ(rig.link.jar[0]["type"], "game_session");
  EXPECT_EQ(rig.link.jar[0]["ready"], false);
  ASSERT_EQ(rig.companion.leases.size(), 1u);
  const auto& lease = rig.companion.leases[0];
  EXPECT_EQ(lease.game_id, "pimlet_web");
  EXPECT_EQ(lease.session_id, rig.host->client()->id);
  // The lease's system prompt is the handoff heading, then embedded asset 9 for this game id, then
  // the persona heading followed by the companion's personality, here brave.
  EXPECT_EQ(lease.system_text, "HANDOFF\n" + embedded_text_asset(9) + "\nPERSONA\nbrave");
  // Accepting the hello suspends the companion once, before the lease is answered.
  EXPECT_EQ(rig.companion.suspends, 1);

  // The activity at 250 moves the host's clock, so game_ready below carries 250 rather than the
  // hello's 100.
  rig.host->client_activity(1, 250);
  rig.answer_lease(200);
  ASSERT_NE(rig.runtime, nullptr);
  EXPECT_TRUE(rig.host->runtime_ready());
  EXPECT_EQ(rig.companion.handoffs_marked, 1);
  EXPECT_EQ(rig.runtime->options.jar_emotions, (json{{"joy", 0.5}}));
  EXPECT_NE(rig.runtime->options.visit, nullptr);
  const json ready = {{"type", "game_ready"},       {"protocol", "pimlet-game/1"},
                      {"gameId", "pimlet_web"},     {"sessionId", lease.session_id},
                      {"voiceProfile", "dramatic"}, {"produced", true},
                      {"audioOwner", "app"},        {"appConnected", true},
                      {"micState", "unknown"},      {"at", 250.0}};
  ASSERT_EQ(rig.link.to(1).size(), 2u);
  EXPECT_EQ(rig.link.to(1)[1], ready);
  // The jar page gets the same game_ready with the session id added as gameSession.
  json mirrored = ready;
  mirrored["gameSession"] = lease.session_id;
  ASSERT_FALSE(rig.link.jar.empty());
  EXPECT_EQ(rig.link.jar.back(), mirrored);
  EXPECT_TRUE(rig.link.closed.empty());
}

// The office game id picks embedded asset 10 instead of 9, records a visit under its id, and
// passes the hello's worldLifecycle flag into the runtime options.
TEST(GameHostAdmission, OfficeGameGetsItsOwnPromptAndVisit) {
  HostRig rig;
  rig.companion.personality.clear();
  rig.hello(1, 0, R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"tallyhall","worldLifecycle":true})");
  ASSERT_EQ(rig.companion.leases.size(), 1u);
  // With the personality cleared, the prompt ends right after the persona heading.
  EXPECT_EQ(rig.companion.leases[0].system_text, "HANDOFF\n" + embedded_text_asset(10) + "\nPERSONA");
  EXPECT_EQ(rig.companion.visits, std::vector<std::string>{"tallyhall"});
  rig.answer_lease(200);
  ASSERT_NE(rig.runtime, nullptr);
  EXPECT_TRUE(rig.runtime->options.world_lifecycle);
}

TEST(GameHostAdmission, IncompatibleFirstTextsAreRefusedAndClosed) {
  // 200000 bytes of nesting must be refused like any other malformed text, without an exception
  // leaving client_message.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> texts = {
      R"({"type":"game_hello","protocol":"pimlet-game/2","gameId":"pimlet_web"})",
      R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"unknown"})",
      R"({"type":"game_hello","protocol":"pimlet-game/1"})",
      R"({"type":"world_state","protocol":"pimlet-game/1","gameId":"pimlet_web"})",
      R"({"type":"game_hello","protocol":1,"gameId":"pimlet_web"})",
      R"(["game_hello","pimlet-game/1","pimlet_web"])",
      "not json at all",
      R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web")",
      deep,
      "",
  };
  // A fresh rig per text, so each refusal starts from a dormant host: the page gets the protocol
  // error, its socket is closed, and no pending entry or lease is left.
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    HostRig rig;
    rig.hello(5, 10, text.c_str());
    EXPECT_EQ(rig.link.last_error(5), "Incompatible game protocol.");
    EXPECT_TRUE(rig.link.closed.contains(5));
    EXPECT_FALSE(rig.host->active());
    EXPECT_EQ(rig.host->pending_count(), 0u);
    EXPECT_TRUE(rig.companion.leases.empty());
  }
}

TEST(GameHostAdmission, BusyOrSleepingCompanionRefusesWithoutTouchingTheSession) {
  HostRig rig;
  rig.start(1, 0);
  rig.host->client_opened(2, 5);
  rig.host->client_opened(3, 6);
  // Peer 2 says hello while peer 1 holds the session. It is refused and closed, but peer 3, which
  // has said nothing yet, stays pending.
  rig.host->client_message(2, kHello, 7);
  EXPECT_EQ(rig.link.last_error(2), kBusy);
  EXPECT_TRUE(rig.link.closed.contains(2));
  EXPECT_EQ(rig.host->pending_count(), 1u);  // the quiet page waits its turn
  EXPECT_FALSE(rig.link.closed.contains(1));
  EXPECT_TRUE(rig.host->runtime_ready());
  EXPECT_EQ(rig.companion.leases.size(), 1u);
  // Texts of unknown or already refused sockets are ignored.
  rig.host->client_message(2, kHello, 8);
  rig.host->client_message(99, kHello, 8);
  EXPECT_EQ(rig.link.to(2).size(), 1u);  // the refusal only
  EXPECT_TRUE(rig.link.to(99).empty());

  HostRig asleep;
  // With the companion not loaded, the hello is refused before anything is suspended.
  asleep.companion.loaded = false;
  asleep.hello(1, 0);
  EXPECT_EQ(asleep.link.last_error(1), kBusy);
  EXPECT_TRUE(asleep.link.closed.contains(1));
  EXPECT_FALSE(asleep.host->active());
  EXPECT_EQ(asleep.companion.suspends, 0);
}

TEST(GameHostAdmission, ClosedSocketsLeaveNoClientBehind) {
  HostRig rig;
  rig.host->client_opened(1, 0);
  rig.host->client_opened(2, 0);
  rig.host->client_opened(3, 0);
  // Closing peer 2 before it speaks removes its pending entry, so its later hello is ignored and
  // starts nothing.
  rig.host->client_closed(2, 1);
  EXPECT_EQ(rig.host->pending_count(), 2u);
  rig.host->client_message(2, kHello, 2);
  EXPECT_FALSE(rig.host->active());
  rig.host->client_message(3, kHello, 3);
  rig.answer_lease(200);
  ASSERT_TRUE(rig.host->runtime_ready());
  EXPECT_EQ(rig.host->pending_count(), 1u);

  // Closing the active socket only starts the return. The tick that follows finishes it, logging
  // the reason and then dormant as the last two lines.
  rig.host->client_closed(3, 4);
  rig.host->tick(5);
  EXPECT_FALSE(rig.host->active());
  EXPECT_EQ(rig.log.end()[-2], "returning: socket closed");
  EXPECT_EQ(rig.log.back(), "dormant");
  // A lease answer after the end finds no session.
  EXPECT_NO_THROW(rig.answer_lease(200));
  // After this ordinary end, peer 1, still pending from the start, is accepted at once with no
  // hold-off.
  rig.host->client_message(1, kHello, 5);
  EXPECT_TRUE(rig.host->active());
}

// A start fails either at once, when the brain hands out ticket 0, or when the lease answer comes
// back bad. The page gets the chosen message, and the host then refuses new hellos for 15000 ms
// from the failure.
TEST(GameHostAdmission, FailedStartsEndTheSessionAndHoldOffHellos) {
  struct Case {
    const char* name;
    std::uint64_t ticket;  // 0: the brain refuses the request
    std::int32_t status;
    const char* error;
    const char* detail;
    const char* message;
  };
  // Message choice traced from the cases: an error beside status 200 wins, a non-200 status uses
  // the detail when there is one, and otherwise the fixed Cannot acquire model text is sent.
  const Case cases[] = {
      {"refused request", 0, 0, "", "", "Cannot acquire model"},
      {"status 200 with an error", 7, 200, "model gone", "", "model gone"},
      {"status 503 without words", 7, 503, "", "", "Cannot acquire model"},
      {"status 503 with a detail", 7, 503, "", "lease held", "lease held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    rig.companion.next_ticket = c.ticket;
    rig.hello(1, 1000);
    if (c.ticket != 0) {
      rig.host->client_activity(1, 2000);
      rig.answer_lease(c.status, c.error, c.detail);
    }
    EXPECT_EQ(rig.link.last_error(1), c.message);
    EXPECT_TRUE(rig.link.closed.contains(1));
    EXPECT_EQ(rig.runtime, nullptr);
    // The hold-off runs from the time of failure: 1000 for the refused request, and 2000 when the
    // lease answer arrives at the activity time.
    const double failed_at = c.ticket != 0 ? 2000 : 1000;
    rig.host->tick(failed_at + 1);
    EXPECT_FALSE(rig.host->active());

    // 14999 ms after the failure the hello is still refused; at exactly 15000 ms it is accepted.
    rig.hello(2, failed_at + 14999);
    EXPECT_EQ(rig.link.last_error(2), "Pimlet is recovering from the last handoff. Retrying shortly.");
    EXPECT_FALSE(rig.host->active());
    // A nonzero ticket, so the third hello's lease request is taken even in the refused-request
    // case, where next_ticket was set to 0.
    rig.companion.next_ticket = 20;
    rig.hello(3, failed_at + 15000);
    EXPECT_TRUE(rig.host->active());
    EXPECT_EQ(rig.link.last_error(3), "");
  }
}

// A factory that returns null, throws a std::exception or throws anything else yields, in turn, a
// fixed message, the exception's what() text, or unknown error. None escapes the lease hook, and
// each brings the same hold-off as a failed lease.
TEST(GameHostAdmission, ARuntimeThatCannotBeBuiltIsAFailedStart) {
  const std::vector<std::pair<GameRuntimeFactory, std::string>> cases = {
      {[](GameRuntime::Deps, GameRuntime::Options, double) { return std::unique_ptr<GameRuntime>(); },
       "No runtime for this game."},
      {[](GameRuntime::Deps, GameRuntime::Options, double) -> std::unique_ptr<GameRuntime> {
         throw std::runtime_error("office map unreadable");
       },
       "office map unreadable"},
      {[](GameRuntime::Deps, GameRuntime::Options, double) -> std::unique_ptr<GameRuntime> { throw 42; },
       "unknown error"},
  };
  for (const auto& [factory, message] : cases) {
    SCOPED_TRACE(message);
    HostRig rig(factory);
    rig.hello(1, 0);
    EXPECT_NO_THROW(rig.answer_lease(200));
    EXPECT_EQ(rig.link.last_error(1), message);
    EXPECT_TRUE(rig.link.closed.contains(1));
    rig.host->tick(1);
    EXPECT_FALSE(rig.host->active());
    rig.hello(2, 100);
    EXPECT_EQ(rig.link.last_error(2), "Pimlet is recovering from the last handoff. Retrying shortly.");
  }
}

// Ids are checked for the version 4 UUID layout: 36 characters, dashes at 8, 13, 18 and 23, a 4 at
// 14, one of 8, 9, a or b at 19, and lowercase hex elsewhere. 64 fresh hosts must give 64 distinct
// ids.
TEST(GameHostSessionIds, AreVersionFourUuidsOrNoSocketAtAll) {
  std::set<std::string> seen;
  for (std::uint64_t peer = 1; peer <= 64; ++peer) {
    HostRig rig;
    rig.hello(peer, 0);
    ASSERT_TRUE(rig.host->active());
    const std::string id = rig.host->client()->id;
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);

  // When the byte source reports failure, the hello is refused and the socket closed, leaving
  // neither a pending entry nor a session.
  HostRig broken(nullptr, [](void*, std::size_t) { return false; });
  broken.hello(1, 0);
  EXPECT_EQ(broken.link.last_error(1), "No secure random numbers for a session id.");
  EXPECT_TRUE(broken.link.closed.contains(1));
  EXPECT_EQ(broken.host->pending_count(), 0u);
  EXPECT_FALSE(broken.host->active());
}

TEST(GameHostDispatch, ActivePageTextsReachTheDispatchAsObjects) {
  HostRig rig;
  rig.start(1, 0);
  // An array, unparsable text and 5000 unclosed brackets each reach game_message as an empty
  // object, so the override never sees a non-object.
  rig.host->client_message(1, R"([1,2,3])", 10);
  rig.host->client_message(1, "garbage", 11);
  rig.host->client_message(1, std::string(5000, '['), 12);
  rig.host->client_message(1, R"({"type":"presence","visible":true})", 13);
  ASSERT_EQ(rig.host->dispatched.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.host->dispatched[i], nlohmann::ordered_json::object());
  // ordered_json keeps the page's key order, so dump reproduces the text exactly.
  EXPECT_EQ(rig.host->dispatched[3].dump(), R"({"type":"presence","visible":true})");

  const auto before = rig.link.to(1).size();
  // The exception from the override is caught. The page gets a game_error with its text and the
  // current time, the jar gets a copy tagged with the session, and the log names the message type.
  EXPECT_NO_THROW(rig.host->client_message(1, R"({"type":"explode"})", 20));
  ASSERT_EQ(rig.link.to(1).size(), before + 1);
  EXPECT_EQ(rig.link.to(1).back(), (json{{"type", "game_error"}, {"message", "bad message"}, {"at", 20.0}}));
  EXPECT_EQ(rig.link.jar.back()["gameSession"], rig.host->client()->id);
  EXPECT_EQ(rig.log.back(), "message failed (explode): bad message");
  EXPECT_TRUE(rig.host->runtime_ready());
  EXPECT_FALSE(rig.link.closed.contains(1));

  // Another socket's texts never reach the active session's dispatch.
  rig.host->client_message(2, R"({"type":"presence"})", 21);
  EXPECT_EQ(rig.host->dispatched.size(), 5u);
}

// With the runtime set to throw, each hook still returns normally, the runtime's calls are
// recorded, the last error reaches the page, and the session stays open.
TEST(GameHostHooks, RuntimeFailuresAreReportedAndTheSessionGoesOn) {
  HostRig rig;
  // Before any session the hooks are not installed; after one ends they find nothing to do.
  rig.start(1, 0);
  rig.runtime->throws = true;
  EXPECT_NO_THROW(rig.companion.hooks.chat_result(brain::Result{}));
  EXPECT_NO_THROW(rig.companion.hooks.typing(brain::Typing{}));
  EXPECT_NO_THROW(rig.companion.hooks.speech_report(3, 1, "TTS failed"));
  // The typing hook reaches the runtime as prefill_done, and the speech report as reply_failed
  // with its text.
  EXPECT_EQ(rig.runtime->calls, (std::vector<std::string>{"chat_result", "prefill_done", "reply_failed TTS failed"}));
  EXPECT_EQ(rig.link.last_error(1), "runtime broke");
  EXPECT_TRUE(rig.host->active());
  EXPECT_FALSE(rig.link.closed.contains(1));

  // A result that matches nothing of the session changes nothing.
  brain::TaskResult stray;
  stray.kind = 4;
  stray.ticket = 999;
  stray.control.status = 500;
  const auto sent = rig.link.sent.size();
  rig.companion.hooks.task_result(stray);
  stray.ticket = 0;
  rig.companion.hooks.task_result(stray);
  EXPECT_EQ(rig.link.sent.size(), sent);
  EXPECT_TRUE(rig.host->active());
}

// The throttle answers true at most once per window. A second true needs strictly more than 30000
// ms since the last true answer, so 30000 still says false and 30001 says true.
TEST(GameHostServices, ThrottleAnswersOncePerThirtySeconds) {
  const std::vector<std::pair<std::vector<double>, std::vector<bool>>> cases = {
      {{0, 20000, 40000}, {true, false, false}},
      {{0, 30001}, {true, true}},
      {{0, 30000}, {true, false}},
      {{5, 5}, {true, false}},
  };
  for (const auto& [times, answers] : cases) {
    HostRig rig;
    std::vector<bool> got;
    for (double t : times) {
      // Peer 0 has no socket; the call only moves the host's clock, which throttle reads.
      rig.host->client_activity(0, t);
      got.push_back(rig.host->throttle());
    }
    EXPECT_EQ(got, answers) << ::testing::PrintToString(times);
  }
}

// apply_emotions clamps the named levels into the companion's state, stamps it with the host
// clock, and rewrites the jar prompt's mood line.
TEST(GameHostServices, EmotionsAreWrittenBackIntoTheJar) {
  // "@" stands for the new mood line.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"name=Pim\nmood=calm and bored\nplace=jar", u"name=Pim\n@\nplace=jar"},
      {u"mood=calm", u"@"},
      {u"name=Pim\nmood=", u"name=Pim\n@"},
      {u"mood=x\nmood=y", u"@\nmood=y"},
      {u"name=Pim\nold mood=calm\nplace=jar", u"name=Pim\nold mood=calm\nplace=jar"},
      {u"name=Pim mood=calm", u"name=Pim mood=calm"},
      {u"", u""},
  };
  // The expected mood text passes joy as NaN, matching the string x the host is given for joy.
  const std::u16string mood = u"mood=" + describe_emotions(clamp_emotions({{u"fear", 0.5}, {u"joy", std::nan("")}}));
  for (const auto& [before, after] : cases) {
    HostRig rig;
    // Only the first line that begins with mood= is replaced. A mood= inside a line or after other
    // text stays, and an empty prompt gains no line.
    rig.companion.prompt_state = before;
    rig.host->client_activity(0, 123);
    rig.host->apply_emotions(json{{"fear", 0.5}, {"joy", "x"}});
    EXPECT_EQ(rig.companion.clock, 123);
    ASSERT_TRUE(rig.companion.emotions.has_value());
    // Named levels are taken, the rest of the nine keep their defaults.
    EmotionState expected;
    expected.fear = 0.5;
    for (std::size_t i = 0; i < 9; ++i)
      EXPECT_EQ(emotion_state_list(*rig.companion.emotions)[i].level, emotion_state_list(expected)[i].level) << i;
    std::u16string want = after;
    if (const auto at = want.find(u'@'); at != std::u16string::npos) want.replace(at, 1, mood);
    EXPECT_TRUE(rig.companion.prompt_state == want) << js_text::to_utf8(rig.companion.prompt_state);
  }
  HostRig rig;
  // A non-object argument leaves the companion's emotions unset.
  rig.host->apply_emotions(json::array({1, 2}));
  EXPECT_FALSE(rig.companion.emotions.has_value());
}

}  // namespace
}  // namespace pimlet
