/*
 * Drives a `GameHost` with no sockets: each rig opens client 1, sends a hello for its game,
 * answers the companion's lease with 200 so a runtime is made, then clears what was recorded. Page
 * messages enter through `client_message`, voice-endpoint events through `voice_event`, jar-page
 * messages through `app_message`, and time moves only through each call's `now` and through
 * `tick`. The tests read three records: the fake runtime's call strings, the messages a
 * `RecordingGameLink` saw for the page, the jar and the voice endpoint, and the host's log lines.
 * The capture tests follow a turn from `turn_open` or typing, through the page's `capture_focus`
 * and snapshot or a deadline 150 after the open, to `forget_turn` and `speech_started`, with the
 * input that waited behind it delivered afterwards. A last test checks the correction of misheard
 * cubicle names on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/host/cubicle_names.h"
#include "game/host/game_host.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"

namespace pimlet {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

struct Rig {
  // "tallyhall" is the office game in these tests; the default id is the web game.
  explicit Rig(const std::string& game = "pimlet_web") {
    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    options.make_runtime = [this](GameRuntime::Deps deps, GameRuntime::Options opts, double) {
      auto made = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
      runtime = made.get();
      return made;
    };
    host = std::make_unique<GameHost>(companion, std::move(options));
    // The link is set before the client opens, so every message the host sends from the hello on
    // is recorded.
    host->set_link(&link);
    // Client id 1 at time 0; every page helper below sends and reads as client 1.
    host->client_opened(1, 0);
    host->client_message(1, R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":")" + game + "\"}", 0);
    // `clear()` dereferences `runtime`, so this lease answer must have made the runtime by the
    // time it returns.
    companion.hooks.task_result(companion.lease_answer(200));
    clear();
  }
  // Drops the hello and start-up traffic so each test sees only what its own messages cause.
  void clear() {
    runtime->calls.clear();
    link.sent.clear();
    link.jar.clear();
    link.endpoint.clear();
    log.clear();
  }
  // The default `now` of 10 sits after the start at 0; capture tests pass their own times to place
  // deadlines.
  void page(const json& message, double now = 10) { host->client_message(1, message.dump(), now); }
  void voice(const json& event, double now = 10) { host->voice_event(event.dump(), now); }
  void app(const json& message, double now = 10) { host->app_message(message.dump(), now); }
  std::vector<std::string> page_types() const {
    std::vector<std::string> out;
    // Messages with no type come out as the empty string rather than being skipped, so the list
    // keeps one entry per message.
    for (const auto& message : link.to(1)) out.push_back(message.value("type", ""));
    return out;
  }
  std::vector<json> page_of(const std::string& type) const {
    std::vector<json> out;
    for (const auto& message : link.to(1))
      if (message.value("type", "") == type) out.push_back(message);
    return out;
  }
  std::vector<json> jar_of(const std::string& type) const {
    std::vector<json> out;
    for (const auto& message : link.jar)
      if (message.value("type", "") == type) out.push_back(message);
    return out;
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  // The returned reference points into the host's client and stays valid only while that client
  // exists.
  const std::optional<GameHost::PendingCapture>& pending() const { return host->client()->pending_capture; }

  test::RecordingGameLink link;
  test::ScriptedGameCompanion companion;
  std::vector<std::string> log;
  test::FakeGameRuntime* runtime = nullptr;
  std::unique_ptr<GameHost> host;
};

TEST(GameHostPageDispatch, EachTypeReachesTheRuntimeAsItShould) {
  // Each case names a game, one page message, the runtime calls it should cause and the
  // voice-endpoint messages it should send.
  struct Case {
    std::string game;
    json message;
    Calls calls;
    std::vector<std::string> endpoint = {};
  };
  const json snapshot = {{"companion", {{"isMouthFull", true}}}};
  // The cases show that only the web game prepares an arrival from a preview, that `world_state`
  // needs an object state, that a non-boolean `visible` counts as visible, that hiding cancels
  // text and reply and resets the endpoint, and that an unknown or missing type does nothing.
  const std::vector<Case> cases = {
      {"pimlet_web",
       {{"type", "world_preview"}, {"state", {{"area", "yard"}}}},
       {R"(prepare_arrival {"area":"yard"})"}},
      {"tallyhall", {{"type", "world_preview"}, {"state", {{"area", "yard"}}}}, {}},
      {"pimlet_web", {{"type", "world_preview"}}, {}},
      {"pimlet_web", {{"type", "world_state"}, {"state", json::array({1})}}, {}},
      {"pimlet_web", {{"type", "world_state"}, {"state", "flat"}}, {}},
      {"tallyhall", {{"type", "world_state"}, {"state", snapshot}}, {"world_state " + snapshot.dump()}},
      {"pimlet_web", {{"type", "game_event"}, {"event", {{"kind", "door"}}}}, {R"(game_event {"kind":"door"})"}},
      {"pimlet_web", {{"type", "game_event"}}, {}},
      {"pimlet_web", {{"type", "action_result"}, {"result", {{"ok", true}}}}, {R"(action_result {"ok":true})"}},
      {"pimlet_web", {{"type", "cancel_assistant"}}, {"cancel reply client"}},
      {"pimlet_web", {{"type", "presence"}, {"visible", true}}, {"presence visible"}},
      {"pimlet_web", {{"type", "presence"}, {"visible", "no"}}, {"presence visible"}},
      {"pimlet_web",
       {{"type", "presence"}, {"visible", false}},
       {"presence hidden", "cancel text", "cancel reply game hidden"},
       {R"({"reason":"hidden","type":"reset"})"}},
      {"tallyhall", {{"type", "text_message"}, {"text", "hi"}}, {"human_utterance hi source=text turn=- closed=-"}},
      {"pimlet_web", {{"type", "unheard_of"}}, {}},
      {"pimlet_web", {{"state", {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + " " + c.message.dump());
    Rig rig(c.game);
    rig.page(c.message);
    EXPECT_EQ(rig.runtime->calls, c.calls);
    std::vector<std::string> endpoint;
    // nlohmann's default object keeps its keys sorted, so a reparse and dump compares endpoint
    // messages by content, whatever order the host wrote their keys in.
    for (const auto& text : rig.link.endpoint) endpoint.push_back(json::parse(text).dump());
    EXPECT_EQ(endpoint, c.endpoint);
    // The office game never reports a full mouth; malformed snapshots reach no mouth check.
    EXPECT_TRUE(rig.jar_of("game_mouth").empty());
    EXPECT_FALSE(rig.host->client()->mouth_full);
  }
  Rig rig;
  rig.page({{"type", "action_result"}, {"result", {{"ok", true}}}});
  EXPECT_TRUE(rig.logged(R"(action_result: {"ok":true})"));
  // The identical second snapshot sends no `game_mouth`, so only changes are reported; a
  // `companion` that is not an object counts as not full, which gives the second message, false.
  rig.page({{"type", "world_state"}, {"state", snapshot}});
  rig.page({{"type", "world_state"}, {"state", snapshot}});
  rig.page({{"type", "world_state"}, {"state", {{"companion", 3}}}});
  const auto mouths = rig.jar_of("game_mouth");
  ASSERT_EQ(mouths.size(), 2u);
  EXPECT_EQ(mouths[0]["mouthFull"], true);
  EXPECT_EQ(mouths[0]["gameSession"], rig.host->client()->id);
  EXPECT_EQ(mouths[1]["mouthFull"], false);
}

TEST(GameHostPageDispatch, MembersReachTheRuntimeInThePagesOrder) {
  // Before, the runtime, its prompts and its logs saw every object's keys sorted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"world_state","state":{"focus":{"z":1,"a":2},"b":[{"y":0,"x":1}]}})",
       R"(world_state {"focus":{"z":1,"a":2},"b":[{"y":0,"x":1}]})"},
      {R"({"type":"world_preview","state":{"z":1,"a":2}})", R"(prepare_arrival {"z":1,"a":2})"},
      {R"({"type":"game_event","event":{"type":"door","text":"t","at":3}})",
       R"(game_event {"type":"door","text":"t","at":3})"},
      {R"({"type":"action_result","result":{"terminal":true,"actionId":"a"}})",
       R"(action_result {"terminal":true,"actionId":"a"})"},
  };
  // A fresh rig per case; each message must reach the runtime with its members in the order the
  // page sent them.
  for (const auto& [text, call] : cases) {
    SCOPED_TRACE(text);
    Rig rig;
    rig.host->client_message(1, text, 10);
    EXPECT_EQ(rig.runtime->calls, Calls{call});
  }
  Rig rig;
  rig.host->client_message(1, R"({"type":"action_result","result":{"terminal":true,"actionId":"a"}})", 10);
  EXPECT_TRUE(rig.logged(R"(action_result: {"terminal":true,"actionId":"a"})"));
}

TEST(GameHostPageDispatch, EndedAndRestartingSessionsTakeOnlyTheirOwnTypes) {
  Rig ended;
  // The first goodbye ends the session and releases the lease; a repeat goodbye and any later page
  // message reach neither the jar nor the endpoint, and no second release follows.
  ended.page({{"type", "game_goodbye"}});
  EXPECT_TRUE(ended.host->client()->ended);
  const auto jar_after_end = ended.link.jar.size();
  const auto endpoint_after_end = ended.link.endpoint.size();
  ended.page({{"type", "game_goodbye"}});
  ended.page({{"type", "world_state"}, {"state", json::object()}});
  EXPECT_EQ(ended.link.jar.size(), jar_after_end);
  EXPECT_EQ(ended.link.endpoint.size(), endpoint_after_end);
  EXPECT_EQ(ended.companion.releases.size(), 1u);

  Rig office("tallyhall");
  // While the office game restarts, page messages and the jar's playback and audio messages are
  // kept from the runtime, but the jar's microphone state still reaches the page, and a goodbye
  // still ends the session.
  office.page({{"type", "game_restart"}});
  ASSERT_TRUE(office.host->client()->restarting);
  office.runtime->calls.clear();
  for (const json& message :
       {json{{"type", "world_state"}, {"state", json::object()}}, json{{"type", "text_message"}, {"text", "hello"}},
        json{{"type", "presence"}}, json{{"type", "cancel_assistant"}}})
    office.page(message);
  office.app({{"type", "playback_finished"}, {"requestId", "r"}});
  office.app({{"type", "start_audio"}});
  EXPECT_TRUE(office.runtime->calls.empty());
  // Only the restart's own playback stop and pipeline reset.
  EXPECT_EQ(office.link.endpoint.size(), 2u);
  office.app({{"type", "app_microphone"}, {"state", "muted"}});
  EXPECT_EQ(office.page_of("app_audio").back()["state"], "muted");
  office.page({{"type", "game_goodbye"}});
  EXPECT_TRUE(office.host->client()->ended);
}

TEST(GameHostCapture, TheWorldSnapshotOrTheDeadlineStartsTheTurn) {
  // Runs once with the runtime taking the world snapshot and once with it refusing.
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    Rig rig;
    rig.runtime->takes_world = taken;
    rig.voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
    ASSERT_TRUE(rig.pending());
    EXPECT_EQ(rig.page_of("capture_focus").at(0),
              (json{{"type", "capture_focus"}, {"captureId", "t1"}, {"at", 100.0}}));
    // A snapshot for another capture id leaves the capture waiting.
    rig.page({{"type", "world_state"}, {"state", json::object()}, {"captureId", "other"}}, 110);
    EXPECT_TRUE(rig.pending());
    rig.page({{"type", "world_state"}, {"state", json::object()}, {"captureId", "t1"}}, 120);
    EXPECT_EQ(rig.pending().has_value(), !taken);
    // The turn opened at 100 with a deadline of 150, so at 249 a refused snapshot still waits and
    // at 250 the deadline starts the turn.
    rig.host->tick(249);
    EXPECT_EQ(rig.pending().has_value(), !taken);
    rig.host->tick(250);
    EXPECT_FALSE(rig.pending());
    EXPECT_EQ(rig.runtime->calls.back(), "speech_started t1 confirmed");
    EXPECT_EQ(rig.runtime->calls.end()[-2], "forget_turn t1");
  }
}

TEST(GameHostCapture, ANewerCaptureFailsTheOlderOnesWaiters) {
  Rig rig;
  // Opening t2 replaces t1's capture; "first", queued behind t1, is failed and never reaches the
  // runtime.
  rig.voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "first"}, {"turnId", "t1"}}, 120);
  rig.voice({{"type", "turn_open"}, {"turnId", "t2"}}, 150);
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "second"}, {"turnId", "t2"}}, 160);
  ASSERT_TRUE(rig.pending());
  EXPECT_EQ(rig.pending()->capture_id, "t2");
  EXPECT_TRUE(rig.runtime->calls.empty());
  ASSERT_EQ(rig.page_of("capture_focus").size(), 2u);
  EXPECT_EQ(rig.page_of("capture_focus")[1]["captureId"], "t2");
  // t2 opened at 150, so its deadline falls at 300, and only then do the turn and t2's utterance
  // reach the runtime.
  rig.host->tick(300);
  EXPECT_EQ(rig.runtime->calls, (Calls{"forget_turn t2", "speech_started t2 confirmed",
                                       "human_utterance second source=voice turn=t2 closed=t2"}));

  // Two typed texts: only the one the runtime took as its turn is spoken.
  Rig typed;
  // Each typed text opens a capture whose id counts up from "typed-1"; only the text whose capture
  // matches the runtime's current turn is spoken, while "one" is only logged.
  typed.page({{"type", "text_message"}, {"text", "one"}}, 10);
  typed.page({{"type", "text_message"}, {"text", "two"}}, 20);
  typed.runtime->current_turn = "typed-2";
  typed.page({{"type", "world_state"}, {"state", json::object()}, {"captureId", "typed-2"}}, 30);
  EXPECT_EQ(typed.runtime->calls, (Calls{"world_state {}", "forget_turn typed-2", "speech_started typed-2 confirmed",
                                         "human_utterance two source=text turn=typed-2 closed=-"}));
  EXPECT_TRUE(typed.logged("input: text one"));
}

TEST(GameHostCapture, AtMostThirtyTwoWaitersAndNoneIsCalledTwice) {
  Rig rig;
  rig.voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
  // 33 partials wait behind the capture, one more than the limit of 32, so the oldest, "p0", is
  // dropped.
  for (int i = 0; i < 33; ++i)
    rig.voice({{"type", "partial"}, {"text", "p" + std::to_string(i)}, {"turnId", "t1"}}, 101);
  // The second tick shows that delivered waiters are not run again.
  rig.host->tick(250);
  rig.host->tick(400);
  Calls expected = {"forget_turn t1", "speech_started t1 confirmed"};
  for (int i = 1; i < 33; ++i) expected.push_back("partial_speech p" + std::to_string(i) + " t1");
  EXPECT_EQ(rig.runtime->calls, expected);
  EXPECT_TRUE(rig.host->client()->capture_waiters.empty());
}

TEST(GameHostCapture, TypingAndCancellingTypedText) {
  Rig rig;
  // Typing opens an unconfirmed typed capture before any text is sent.
  rig.page({{"type", "human_typing"}, {"text", "he"}});
  ASSERT_TRUE(rig.pending());
  EXPECT_EQ(rig.pending()->capture_id, "typed-1");
  EXPECT_FALSE(rig.pending()->confirmed);
  rig.page({{"type", "human_typing"}, {"text", "hel"}});
  // The runtime's turn is not a typed one, so cancelling clears the capture, fails its waiters and
  // calls nothing.
  rig.page({{"type", "cancel_text"}});
  EXPECT_FALSE(rig.pending());
  EXPECT_TRUE(rig.runtime->calls.empty());  // the waiters heard false; no turn of the runtime was typed

  rig.runtime->current_turn = "typed-7";
  // Once the runtime's current turn is typed, the typed partial reaches it directly and the cancel
  // becomes `cancel text` on the runtime.
  rig.page({{"type", "human_typing"}, {"text", "hello"}});
  rig.page({{"type", "cancel_text"}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"partial_speech hello typed-7", "cancel text"}));

  // A voice capture is not the page's to cancel.
  rig.runtime->current_turn.clear();
  rig.voice({{"type", "turn_open"}, {"turnId", "v1"}});
  rig.page({{"type", "cancel_text"}});
  ASSERT_TRUE(rig.pending());
  EXPECT_EQ(rig.pending()->capture_id, "v1");

  // The runtime asks for a capture of its own through its services.
  rig.runtime->deps.capture_focus("r1", 20);
  ASSERT_TRUE(rig.pending());
  EXPECT_EQ(rig.pending()->capture_id, "r1");
  EXPECT_TRUE(rig.pending()->confirmed);
  EXPECT_EQ(rig.page_of("capture_focus").back()["captureId"], "r1");
}

TEST(GameHostCapture, TheOfficeGameStartsTurnsAtOnce) {
  Rig rig("tallyhall");
  // The office game asks the page for no snapshot: the turn starts at once, and the utterance
  // passes through the cubicle-name correction before the runtime and the log see it.
  rig.voice({{"type", "turn_open"}, {"turnId", "t1"}});
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "go to be please"}, {"turnId", "t1"}});
  EXPECT_TRUE(rig.page_of("capture_focus").empty());
  EXPECT_FALSE(rig.pending());
  EXPECT_EQ(rig.runtime->calls,
            (Calls{"speech_started t1 confirmed", "human_utterance go Two B please source=voice turn=t1 closed=t1"}));
  EXPECT_TRUE(rig.logged("input: voice go Two B please"));

  Rig web;
  // The web game passes the words through unchanged, and with no `turn_open` no `speech_started`
  // comes first.
  web.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "go to be please"}, {"turnId", "t1"}});
  EXPECT_EQ(web.runtime->calls, (Calls{"human_utterance go to be please source=voice turn=t1 closed=t1"}));
}

TEST(GameHostCapture, TurnsWhileTheRuntimeIsNotReady) {
  Rig rig;
  rig.voice({{"type", "turn_open"}, {"turnId", "t1"}});
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "hi"}, {"turnId", "t1"}});
  // The runtime stops being ready before the deadline, so at 500 the capture is dropped and its
  // waiting utterance is lost.
  rig.runtime->is_ready = false;
  rig.host->tick(500);  // the deadline passes with ok, but no turn can start
  EXPECT_FALSE(rig.pending());
  EXPECT_TRUE(rig.runtime->calls.empty());

  rig.link.sent.clear();
  // With the runtime not ready, `turn_open` only records the open turn and tells the page nothing;
  // `turn_drop` still tells the page and clears the record.
  rig.voice({{"type", "turn_open"}, {"turnId", "t2"}});
  EXPECT_EQ(rig.host->client()->open_turn, "t2");
  EXPECT_TRUE(rig.link.sent.empty());
  rig.voice({{"type", "turn_drop"}, {"turnId", "t2"}});
  EXPECT_EQ(rig.page_types(), (std::vector<std::string>{"player_speaking_end", "turn_drop"}));
  EXPECT_EQ(rig.host->client()->open_turn, "");
  EXPECT_TRUE(rig.runtime->calls.empty());
}

TEST(GameHostVoice, TurnsOpenedOverTheCompanionsVoice) {
  Rig rig;
  rig.runtime->playing = true;
  // Playback from the jar marks the assistant as speaking, tells the page under the request id and
  // tells the endpoint that the assistant is active.
  rig.app({{"type", "playback_state"}, {"playing", true}, {"requestId", "r1"}});
  EXPECT_TRUE(rig.host->client()->assistant_active);
  EXPECT_EQ(rig.page_of("companion_speaking_start").at(0)["speakingId"], "r1");
  EXPECT_EQ(rig.link.endpoint.back(), R"({"active":true,"type":"assistant_speaking"})");

  // A turn opened while the assistant speaks gets an unconfirmed capture and is remembered as the
  // unconfirmed turn.
  rig.voice({{"type", "turn_open"}, {"turnId", "T"}}, 100);
  EXPECT_TRUE(rig.logged("input: T opened over his voice: it cuts him off once Silero confirms a voice"));
  ASSERT_TRUE(rig.pending());
  EXPECT_FALSE(rig.pending()->confirmed);
  EXPECT_EQ(rig.host->client()->unconfirmed_turn, "T");

  rig.runtime->calls.clear();
  // Confirmation for another turn only reaches the page; for T it cuts the reply off.
  rig.voice({{"type", "voice_confirmed"}, {"turnId", "other"}}, 110);
  EXPECT_TRUE(rig.runtime->calls.empty());
  EXPECT_EQ(rig.page_types().back(), "voice_confirmed");
  rig.voice({{"type", "voice_confirmed"}, {"turnId", "T"}}, 120);
  EXPECT_EQ(rig.runtime->calls, (Calls{"cancel reply human speech"}));
  EXPECT_TRUE(rig.logged("input: voice confirmed in T: human speech"));
  // The deadline from 100 falls at 250, and the turn still starts flagged unconfirmed.
  rig.host->tick(250);
  EXPECT_EQ(rig.runtime->calls.back(), "speech_started T unconfirmed");
}

TEST(GameHostVoice, APageBargeVoteWaitsForTheVoice) {
  Rig rig;
  // A barge vote with no turn id is stored as an empty wait and bound to the next opened turn.
  rig.app({{"type", "cancel_assistant"}, {"reason", "barge_in"}});
  ASSERT_TRUE(rig.host->client()->barge_wait.has_value());
  EXPECT_EQ(*rig.host->client()->barge_wait, "");
  EXPECT_TRUE(rig.logged("input: page barge vote, waiting for a voice"));
  rig.voice({{"type", "turn_open"}, {"turnId", "T"}});
  EXPECT_EQ(rig.host->client()->barge_wait, std::optional<std::string>("T"));
  rig.voice({{"type", "voice_confirmed"}, {"turnId", "T"}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"cancel reply barge-in"}));
  EXPECT_TRUE(rig.logged("input: page barge vote, voice confirmed: barge-in"));
  EXPECT_FALSE(rig.host->client()->barge_wait);

  // A vote for the turn already confirmed is cast at once; other reasons cancel for the app.
  rig.runtime->calls.clear();
  // A vote naming the turn that was already confirmed is cast at once, and a cancel for any other
  // reason cancels the reply for the app.
  rig.app({{"type", "cancel_assistant"}, {"reason", "barge_in"}, {"turnId", "T"}});
  rig.app({{"type", "cancel_assistant"}, {"reason", "tap"}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"cancel reply barge-in", "cancel reply app"}));
  EXPECT_TRUE(rig.logged("input: app cancel"));

  // "barge_end" and a closed turn withdraw a waiting vote.
  rig.app({{"type", "cancel_assistant"}, {"reason", "barge_in"}, {"turnId", "U"}});
  rig.app({{"type", "barge_end"}});
  EXPECT_FALSE(rig.host->client()->barge_wait);
  rig.app({{"type", "cancel_assistant"}, {"reason", "barge_in"}, {"turnId", "U"}});
  rig.voice({{"type", "turn_close"}, {"turnId", "U"}});
  EXPECT_FALSE(rig.host->client()->barge_wait);
}

TEST(GameHostVoice, JarPageMessages) {
  Rig rig;
  // Only the known states pass to the page; any other string, a number or null becomes "unknown".
  for (const auto& [state, expected] : std::vector<std::pair<json, std::string>>{
           {"listening", "unknown"}, {"on", "on"}, {"paused", "paused"}, {42, "unknown"}, {nullptr, "unknown"}}) {
    rig.app({{"type", "app_microphone"}, {"state", state}}, 5);
    EXPECT_EQ(rig.page_of("app_audio").back(),
              (json{{"type", "app_audio"}, {"connected", true}, {"state", expected}, {"at", 5.0}}));
  }
  rig.clear();
  // The exact sequence sent to the endpoint for these audio messages is pinned, with the runtime
  // made not ready before `finish_turn`; the page hears only `audio_started`.
  rig.app({{"type", "start_audio"}, {"rate", 16000}});
  rig.app({{"type", "stop_audio"}});
  rig.runtime->is_ready = false;
  rig.app({{"type", "finish_turn"}});
  rig.app({{"type", "stop_audio"}});
  EXPECT_EQ(rig.link.endpoint,
            (std::vector<std::string>{R"({"rate":16000,"type":"start_audio"})", R"({"type":"finish_turn"})",
                                      R"({"type":"stop_audio"})", R"({"type":"stop_audio"})"}));
  EXPECT_EQ(rig.page_types(), (std::vector<std::string>{"audio_started"}));
  rig.app({{"type", "voice_profile"}});
  EXPECT_EQ(rig.page_of("voice_profile").at(0)["profile"], "dramatic");
  // `playback_finished` reaches the runtime under its request id, while `playback_timing` is only
  // logged.
  rig.app({{"type", "playback_finished"}, {"requestId", "r9"}});
  rig.app({{"type", "playback_timing"}, {"ms", 3}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"playback_finished r9"}));
  EXPECT_TRUE(rig.logged(R"(playback_timing: {"ms":3,"type":"playback_timing"})"));
  // Broken, non-object and very deep jar messages must be swallowed without an exception.
  for (const char* hostile : {"[", "null", "[1]", "\"app_microphone\""})
    EXPECT_NO_THROW(rig.host->app_message(hostile, 20));
  EXPECT_NO_THROW(rig.host->app_message(std::string(100000, '['), 20));
}

TEST(GameHostVoice, VoiceEventsReachTheRuntimeAndThePages) {
  Rig rig;
  // A voice-endpoint `user_message` whose source is text is ignored: nothing reaches the runtime
  // or the pages.
  rig.voice({{"type", "user_message"}, {"source", "text"}, {"text", "typed"}});
  EXPECT_TRUE(rig.runtime->calls.empty());
  EXPECT_TRUE(rig.link.sent.empty());

  rig.runtime->heard_sound = "bark";
  const json yamnet = {{"type", "yamnet"}, {"ready", true}, {"scores", {{"dog", 0.9}}}};
  // A ready sound event with scores reaches the runtime and logs the sound it names; while a reply
  // is active it is kept from the runtime but still sent to the page.
  rig.voice(yamnet);
  EXPECT_EQ(rig.runtime->calls, (Calls{R"(sound_event {"dog":0.9})"}));
  EXPECT_TRUE(rig.logged("input: sound bark"));
  rig.runtime->calls.clear();
  rig.runtime->active_reply = true;
  rig.voice(yamnet);
  EXPECT_TRUE(rig.runtime->calls.empty());
  EXPECT_EQ(rig.page_of("yamnet").size(), 2u);

  // A closed turn becomes the closed turn of the next utterance; a revision names its own.
  rig.voice({{"type", "turn_close"}, {"turnId", "c1"}});
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "a"}, {"turnId", "u1"}});
  rig.voice({{"type", "user_message"},
             {"source", "voice_revision"},
             {"text", "b"},
             {"turnId", "u2"},
             {"continuationTurnId", "k"}});
  rig.voice({{"type", "user_message"},
             {"source", "voice_revision"},
             {"text", "c"},
             {"turnId", "u3"},
             {"continuationTurnId", 5}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"voice_turn c1", "human_utterance a source=voice turn=u1 closed=c1",
                                       "human_utterance b source=voice_revision turn=u2 closed=k",
                                       "human_utterance c source=voice_revision turn=u3 closed=u3"}));
  EXPECT_EQ(rig.page_types().end()[-2], "player_speaking_end");
  EXPECT_EQ(rig.page_types().back(), "turn_close");

  rig.runtime->calls.clear();
  // A reset cancels the text of its turn and a barge-in cancels the reply; an opened turn tells
  // the page that the player started speaking, then the turn, and the jar's copy is tagged with
  // the session id.
  rig.voice({{"type", "turn_reset"}, {"turnId", "z"}});
  rig.voice({{"type", "barge_in"}});
  EXPECT_EQ(rig.runtime->calls, (Calls{"cancel text z", "cancel reply barge-in"}));
  rig.voice({{"type", "turn_open"}, {"turnId", "o"}});
  EXPECT_EQ(rig.page_types().end()[-2], "player_speaking_start");
  EXPECT_EQ(rig.page_types().back(), "turn_open");
  EXPECT_EQ(rig.jar_of("turn_open").at(0)["gameSession"], rig.host->client()->id);
}

TEST(GameHostVoice, ARuntimeFailureIsReportedAndTheVoiceSocketStays) {
  Rig rig;
  // The runtime throws on this utterance: the page gets the error, the host logs it, and the
  // runtime stays ready.
  rig.runtime->throw_on = "human_utterance hi";
  EXPECT_NO_THROW(rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "hi"}, {"turnId", "t"}}, 30));
  EXPECT_EQ(rig.link.last_error(1), "runtime broke");
  EXPECT_TRUE(rig.logged("voice event failed: runtime broke"));
  EXPECT_TRUE(rig.host->runtime_ready());
  // Empty, broken, wrongly typed and very deep voice events must not throw.
  for (const char* hostile : {"", "{", "[[[]]]", "{\"type\":7}"}) EXPECT_NO_THROW(rig.host->voice_event(hostile, 40));
  EXPECT_NO_THROW(rig.host->voice_event(std::string(100000, '{'), 40));

  // A delivery that fails behind a capture does not take the later ones with it.
  rig.runtime->calls.clear();
  // Both utterances wait behind t2's capture; at the deadline the first delivery throws, which
  // logs "tick failed", yet the second is still delivered and the capture is cleared.
  rig.voice({{"type", "turn_open"}, {"turnId", "t2"}}, 50);
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "hi again"}, {"turnId", "t2"}}, 51);
  rig.voice({{"type", "user_message"}, {"source", "voice"}, {"text", "later"}, {"turnId", "t2"}}, 52);
  rig.host->tick(200);
  EXPECT_EQ(rig.runtime->calls, (Calls{"forget_turn t2", "speech_started t2 confirmed",
                                       "human_utterance hi again source=voice turn=t2 closed=t2",
                                       "human_utterance later source=voice turn=t2 closed=t2"}));
  EXPECT_TRUE(rig.logged("tick failed: runtime broke"));
  EXPECT_FALSE(rig.host->client()->pending_capture);

  rig.runtime->throw_on = "playback_finished";
  EXPECT_NO_THROW(rig.app({{"type", "playback_finished"}}));
  EXPECT_TRUE(rig.logged("app message failed: runtime broke"));
}

TEST(GameHostVoice, ARestoreRetryIsTheOnlyMessageOfAnEndedSession) {
  Rig rig;
  // With restore set to fail, the goodbye's restore fails on the next tick, and the client stays
  // with a restore error.
  rig.companion.restore = GameCompanion::JarRestore::failed;
  rig.page({{"type", "game_goodbye"}});
  rig.host->tick(20);
  ASSERT_TRUE(rig.host->client()->restore_error);
  const int restores = rig.companion.restores;
  // Ordinary jar messages do not trigger a restore; only `game_restore_retry` tries once more, and
  // once that is done the next tick leaves the host inactive.
  rig.app({{"type", "app_microphone"}, {"state", "on"}});
  EXPECT_EQ(rig.companion.restores, restores);
  rig.app({{"type", "game_restore_retry"}});
  EXPECT_EQ(rig.companion.restores, restores + 1);
  rig.companion.restore = GameCompanion::JarRestore::done;
  rig.host->tick(30);
  EXPECT_FALSE(rig.host->active());
}

TEST(CubicleNames, MisheardNamesAreCorrected) {
  // Names are corrected after a movement phrase or when they stand alone; ordinary phrases such as
  // "go to bed" or "dubai is hot" stay as they are, accents, combining marks and case map to the
  // same name, and an invalid byte leaves the text unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"go to be please", "go Two B please"},
      {"foresee", "4 C"},
      {"go to dubai", "go to 2 A"},
      {"three dee", "3 D"},
      {"furby", "4 B"},
      {"For C and furbie", "4 C and 4 B"},
      {"forc\xc3\xa9"
       "e",
       "4 C"},
      {"FORC\xc3\x89"
       "E",
       "4 C"},
      {"force\xcc\x81"
       "e",
       "4 C"},
      {"three - dee", "3 D"},
      {"hide to see now", "hide 2 C now"},
      {"walk to way", "walk 2 A"},
      {"run to do a, then go to be", "run 2 A, then go Two B"},
      {"Dubai", "2 A"},
      {"dubai is hot", "dubai is hot"},
      {"go to bed", "go to bed"},
      {"go to be go to be", "go to be go Two B"},
      {"", ""},
      {"\xff broken", "\xff broken"},
  };
  for (const auto& [heard, expected] : cases) EXPECT_EQ(correct_cubicle_names(heard), expected) << heard;
}

}  // namespace
}  // namespace pimlet
