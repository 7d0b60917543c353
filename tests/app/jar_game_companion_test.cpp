/*
 * Tests how JarGameCompanion lends the jar's Conversation to a game and takes it back, with every
 * step driven through a scripted brain and a recording page link. JarRig builds the conversation
 * with a fixed jar state and one human line, then wraps it in the companion. SessionRig adds a
 * GameHost over that companion, and its runtime factory keeps a pointer to each fake runtime it
 * builds. Control answers travel from the brain through Conversation::tick and the companion's
 * hooks to the host, so tests answer a ticket and then tick before checking state. The cases cover
 * lease tickets, a full borrow-and-return cycle, refused leases, hook dispatch, emotion
 * write-back, the visit chosen for each game and the restore states.
 */
#include "app/jar_game_companion.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "game/host/game_host.h"
#include "game/scenes/visits/escape_visit.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/game_fake_runtime.h"
#include "tests/support/game_session_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Control = test::ScriptedBrain::ControlCall;
using nlohmann::json;

// A client's opening message; its gameId is the game name that the acquire lease carries, as
// SessionBorrowsTheJarAndGivesItBack checks.
constexpr const char* kHello = R"({"type":"game_hello","protocol":"pimlet-game/1","gameId":"pimlet_web"})";
// The handoff block made from the single human line JarRig adds. VisitsByGame expects it exactly,
// and the acquire text starts with it followed by one more newline.
constexpr const char* kHandoff =
    "RECENT SHARED CONVERSATION (before this handoff)\n"
    "{\"role\":\"human\",\"text\":\"Shall we go?\"}\n";

// Builds a brain task result for one ticket, leaving the other fields at their defaults. The
// default kind of 4 is the kind the hook test shows being passed on to the game; kind 2 is held
// back.
brain::TaskResult control_answer(std::uint64_t ticket, std::int32_t status, std::uint32_t kind = 4) {
  brain::TaskResult result;
  result.ticket = ticket;
  result.kind = kind;
  result.control.status = status;
  return result;
}

// The jar's conversation over the scripted brain, and the companion over it.
struct JarRig {
  JarRig() {
    conv.speech_script.silent = true;
  }
  // The jar state and the human line are seeded before the companion is made. Later tests compare
  // that state string verbatim and expect kHandoff to be built from that line.
  void build() {
    conversation = conv.build();
    conv.attach(*conversation);
    Access::jar_state(*conversation) = u"name=Pim\nmood=calm\nplace=jar";
    Access::add_dialogue(*conversation, u"human", u"Shall we go?");
    companion = std::make_unique<win::JarGameCompanion>(*conversation);
  }
  // Filters the brain's recorded control calls by name (acquire, heartbeat, release, reset),
  // keeping their order; tests then read lease, text, game and ticket from the result.
  std::vector<Control> controls(const std::string& name) {
    std::vector<Control> found;
    for (Control& call : conv.brain->controls())
      if (call.name == name) found.push_back(std::move(call));
    return found;
  }

  test::ConversationRig conv;
  std::unique_ptr<Conversation> conversation;
  std::unique_ptr<win::JarGameCompanion> companion;
};

// A game host borrowing the jar through the companion, with a recording page link.
struct SessionRig : JarRig {
  // The jar is built first because the host borrows it through the companion. The log hook feeds
  // log_has, and random is pinned to 0.25 so every run draws the same value. make_runtime hands
  // ownership of the fake runtime to the host but keeps a raw pointer; runtime stays null until
  // the host builds one, which the grant test depends on.
  SessionRig() {
    build();
    GameHost::Options options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    options.random = [] { return 0.25; };
    options.make_runtime = [this](GameRuntime::Deps deps, GameRuntime::Options opts, double) {
      auto made = std::make_unique<test::FakeGameRuntime>(std::move(deps), std::move(opts));
      runtime = made.get();
      return made;
    };
    host = std::make_unique<GameHost>(*companion, std::move(options));
    // The recording link keeps what the host sends to each client (to, last_error) and to the jar
    // page (jar).
    host->set_link(&link);
  }
  // The brain answers a control task; the conversation's tick hands the answer to the host.
  void answer(std::uint64_t ticket, std::int32_t status, double now) {
    conv.brain->answer_task(control_answer(ticket, status));
    conversation->tick(now);
  }
  // The restore's prefill comes back, then the host's tick sees the jar ready.
  void finish_restore(double now) {
    // Fails the test if no typing request was recorded; the newest request's ticket is answered
    // because the restore's prefill is the last one asked for.
    const auto typed = conv.brain->typings;
    ASSERT_FALSE(typed.empty());
    brain::Typing typing;
    typing.ticket = typed.back().ticket;
    conv.brain->answer_typing(typing);
    conversation->tick(now);
    host->tick(now);
  }
  // Only an exact match counts; a log line with extra text is not found.
  bool log_has(const std::string& line) const {
    for (const std::string& entry : log)
      if (entry == line) return true;
    return false;
  }

  test::RecordingGameLink link;
  std::vector<std::string> log;
  test::FakeGameRuntime* runtime = nullptr;
  std::unique_ptr<GameHost> host;
};

// Each of the four lease calls returns a nonzero ticket only when the brain accepts controls; both
// a refusal and a thrown queue error make every call return 0. Granted tickets are distinct, and
// the recorded calls keep call order, leaving blank the fields a kind does not use.
TEST(JarGameCompanion, LeaseTasksAreTicketsOrRefusals) {
  struct Case {
    const char* name;
    bool refuse;
    const char* throws;
  };
  for (const Case& c : {Case{"granted", false, ""}, Case{"refused", true, ""},
                        Case{"queue full", false, "Gemma task ticket exhausted"}}) {
    SCOPED_TRACE(c.name);
    JarRig rig;
    rig.conv.brain_script.refuse_control = c.refuse;
    rig.conv.brain_script.control_throws = c.throws;
    rig.build();
    const std::uint64_t acquire = rig.companion->acquire_game("s-1", "SYSTEM", "tallyhall");
    const std::uint64_t heartbeat = rig.companion->submit_heartbeat("s-1");
    const std::uint64_t release = rig.companion->submit_release("s-1");
    const std::uint64_t reset = rig.companion->reset_game_context();
    // Only the case with no refusal and no thrown message grants. For example, "queue full" has
    // refuse false but a non-empty throws string, so granted is false.
    const bool granted = !c.refuse && std::string(c.throws).empty();
    for (const std::uint64_t ticket : {acquire, heartbeat, release, reset}) EXPECT_EQ(ticket != 0, granted);
    if (!granted) continue;
    EXPECT_EQ(std::set<std::uint64_t>({acquire, heartbeat, release, reset}).size(), 4u);
    const auto calls = rig.conv.brain->controls();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::vector<std::string>> expected = {{"acquire", "s-1", "SYSTEM", "tallyhall"},
                                                            {"heartbeat", "s-1", "", ""},
                                                            {"release", "s-1", "", ""},
                                                            {"reset", "", "", ""}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ((std::vector<std::string>{calls[i].name, calls[i].lease, calls[i].text, calls[i].game}), expected[i]);
    }
  }
}

// Walks one session end to end. The hello suspends the jar and acquires a lease under the client
// id, and the grant builds the runtime. A tick sends one heartbeat and closing the client sends
// the release. Only after the release answer and the restore's prefill does the host go inactive
// and tell the jar page it is back.
TEST(JarGameCompanion, SessionBorrowsTheJarAndGivesItBack) {
  SessionRig rig;
  rig.host->client_opened(1, 100);
  rig.host->client_message(1, kHello, 100);
  ASSERT_TRUE(rig.host->active());
  EXPECT_TRUE(Access::jar_suspended(*rig.conversation));
  const std::string id = rig.host->client()->id;
  auto acquired = rig.controls("acquire");
  ASSERT_EQ(acquired.size(), 1u);
  EXPECT_EQ(acquired[0].lease, id);
  EXPECT_EQ(acquired[0].game, "pimlet_web");
  // The acquire text opens with the handoff block plus one newline; what follows is not checked
  // here.
  EXPECT_TRUE(acquired[0].text.starts_with(std::string(kHandoff) + "\n")) << acquired[0].text;

  // The grant travels brain → conversation tick → the host's hook, and the runtime is built.
  rig.answer(acquired[0].ticket, 200, 150);
  ASSERT_NE(rig.runtime, nullptr);
  EXPECT_EQ(rig.runtime->deps.conversation, rig.conversation.get());
  ASSERT_NE(rig.runtime->options.visit, nullptr);
  EXPECT_EQ(rig.runtime->options.visit->handoff_block, "") << "sent with the lease, not again in the turns";
  EXPECT_FALSE(rig.runtime->options.visit->started) << "left to the visit's first look";
  EXPECT_EQ(rig.link.to(1).back()["type"], "game_ready");

  // At 200, which is 50 after the grant at 150, exactly one heartbeat has been sent; only that
  // count is pinned, not the interval.
  rig.host->tick(200);
  const auto heartbeats = rig.controls("heartbeat");
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].lease, id);
  rig.answer(heartbeats[0].ticket, 200, 250);
  EXPECT_FALSE(rig.host->client()->ended);

  // Closing sends the release but keeps the jar suspended. The release answer at 350 lifts the
  // suspension and starts the restore, yet the host stays active at 400 until the prefill arrives.
  rig.host->client_closed(1, 300);
  const auto released = rig.controls("release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].lease, id);
  EXPECT_TRUE(Access::jar_suspended(*rig.conversation)) << "the jar waits for the release";
  rig.answer(released[0].ticket, 200, 350);
  EXPECT_FALSE(Access::jar_suspended(*rig.conversation));
  EXPECT_TRUE(rig.conversation->restore_in_progress());
  EXPECT_EQ(rig.companion->jar_restore(), GameCompanion::JarRestore::running);
  rig.host->tick(400);
  EXPECT_TRUE(rig.host->active()) << "returning until the jar's context is back";

  rig.finish_restore(450);
  EXPECT_EQ(rig.companion->jar_restore(), GameCompanion::JarRestore::done);
  EXPECT_FALSE(rig.host->active());
  // The page's last message reports the session inactive with cacheReady true, the session id, and
  // the finishing time 450 stored as a double.
  EXPECT_EQ(
      rig.link.jar.back(),
      (json{{"type", "game_session"}, {"active", false}, {"cacheReady", true}, {"sessionId", id}, {"at", 450.0}}));
  EXPECT_TRUE(rig.log_has("dormant"));
}

// Whether the brain refuses the acquire or throws, the client gets "Cannot acquire model" and the
// failure is logged. The jar is handed back at once: it is unsuspended and restoring, and its
// memories, emotions and state are unchanged.
TEST(JarGameCompanion, RefusedLeaseLeavesTheJarAsItWas) {
  for (const char* throws : {"", "Gemma task ticket exhausted"}) {
    SCOPED_TRACE(throws);
    SessionRig rig;
    // An empty throws string marks the refusal case; the other case throws instead and leaves
    // refuse_control false.
    rig.conv.brain->script().refuse_control = std::string(throws).empty();
    rig.conv.brain->script().control_throws = throws;
    // Snapshots taken before the session, so the failed start can be shown to leave them
    // untouched.
    const std::size_t memories = rig.conversation->memory_store().records.size();
    const json emotions = rig.conversation->emotions_json();

    rig.host->client_opened(1, 100);
    rig.host->client_message(1, kHello, 100);
    EXPECT_EQ(rig.link.last_error(1), "Cannot acquire model");
    EXPECT_TRUE(rig.log_has("startup failed: Cannot acquire model"));
    // The refused release did not hold the return up: the jar is its own again at once.
    EXPECT_FALSE(Access::jar_suspended(*rig.conversation));
    EXPECT_TRUE(rig.conversation->restore_in_progress());
    EXPECT_EQ(rig.conversation->memory_store().records.size(), memories) << "an unstarted visit writes nothing";
    EXPECT_EQ(rig.conversation->emotions_json(), emotions);
    EXPECT_EQ(Access::jar_state(*rig.conversation), u"name=Pim\nmood=calm\nplace=jar");

    // Its brain's answers are the jar's again, not the ended session's.
    rig.conv.brain->answer_task(control_answer(99, 200));
    // A stray answer with ticket 99 is ticked through before the prefill; the restore still
    // completes and the host ends inactive.
    rig.conversation->tick(150);
    rig.finish_restore(200);
    EXPECT_FALSE(rig.host->active());
    EXPECT_EQ(rig.companion->jar_restore(), GameCompanion::JarRestore::done);
  }
}

// Installing moves the hooks out of the caller's set. Typing results and kind-4 task results reach
// the hooks, and a kind-2 answer does not. The task hook calls restore_after_game, which drops the
// installed set while that hook is still running. tag is read after that drop, so "task 9 t" shows
// the running hook's captures were still usable.
TEST(JarGameCompanion, HooksReachTheHostAndOutliveTheirOwnDrop) {
  JarRig rig;
  rig.build();
  std::vector<std::string> heard;
  GameBrainHooks hooks;
  hooks.typing = [&](const brain::Typing& typing) { heard.push_back("typing " + std::to_string(typing.ticket)); };
  // The release answer: the host hands the jar back from inside this hook, which drops the set.
  const std::string tag(64, 't');  // a capture too large for the function's own buffer
  hooks.task_result = [&, tag](const brain::TaskResult& result) {
    rig.companion->restore_after_game(200);
    heard.push_back("task " + std::to_string(result.ticket) + " " + tag.substr(0, 1));
  };
  hooks.chat_result = [&](const brain::Result&) { heard.push_back("chat"); };
  hooks.speech_report = [&](std::uint64_t, std::uint64_t, std::string) { heard.push_back("report"); };
  hooks.first_audio = [&](std::uint64_t) { heard.push_back("audio"); };
  rig.companion->install_game_brain_hooks(std::move(hooks));
  // Every member of the local set is empty after the move.
  EXPECT_FALSE(hooks.typing || hooks.task_result || hooks.chat_result || hooks.speech_report || hooks.first_audio);

  brain::Typing typing;
  typing.ticket = 5;
  rig.conv.brain->answer_typing(typing);
  rig.conv.brain->answer_task(control_answer(8, 200, 2));  // a review pass is not the game's
  rig.conv.brain->answer_task(control_answer(9, 200));
  // One tick delivers all three queued answers, and heard keeps their delivery order: typing
  // before task.
  rig.conversation->tick(100);
  EXPECT_EQ(heard, (std::vector<std::string>{"typing 5", "task 9 t"}));
  // The restore started here came from the task hook's call to restore_after_game.
  EXPECT_TRUE(rig.conversation->restore_in_progress());
}

// Emotions sent through the host reach the jar. The numeric fear value lands in the conversation's
// emotions and in the companion's JSON, the non-numeric joy entry does not stop that write, and
// only the mood line of the jar state is rewritten.
TEST(JarGameCompanion, EmotionWriteBackReachesTheJar) {
  SessionRig rig;
  rig.host->apply_emotions(json{{"fear", 0.5}, {"joy", "x"}});
  ASSERT_TRUE(Access::emotions(*rig.conversation).has_value());
  EXPECT_EQ(Access::emotions(*rig.conversation)->fear, 0.5);
  EXPECT_EQ(rig.companion->emotions_json()["fear"], 0.5);
  const std::u16string state = Access::jar_state(*rig.conversation);
  EXPECT_TRUE(state.starts_with(u"name=Pim\nmood=")) << "the mood line is rewritten in place";
  EXPECT_NE(state, u"name=Pim\nmood=calm\nplace=jar");
  EXPECT_TRUE(state.ends_with(u"\nplace=jar"));
}

// For each game id, start_visit picks the visit type, giving an EscapeVisit only for "tallyhall".
// It returns kHandoff as the block and shares the jar's memory store. finish_visit returns null
// before start(); after start() it returns a summary stamped with the clock's time and adds memory
// records.
TEST(JarGameCompanion, VisitsByGame) {
  struct Case {
    const char* game;
    bool office;
  };
  for (const Case& c : {Case{"pimlet_web", false}, Case{"tallyhall", true}}) {
    SCOPED_TRACE(c.game);
    JarRig rig;
    rig.build();
    double clock = 1000;
    // suspend_for_game returns the recent context that start_visit turns into the handoff block.
    const json recent = rig.conversation->suspend_for_game(50);
    // The clock lambda captures clock by reference, so raising it to 2000 later sets the time
    // finish_visit stamps.
    GameVisitStart start = rig.companion->start_visit(
        c.game, [&] { return clock; }, [] { return 0.5; }, recent);
    ASSERT_NE(start.visit, nullptr);
    EXPECT_EQ(dynamic_cast<game::EscapeVisit*>(start.visit.get()) != nullptr, c.office);
    EXPECT_EQ(start.handoff_block, kHandoff);
    EXPECT_EQ(&start.visit->store, &rig.conversation->memory_store());

    rig.companion->mark_handoff_sent(*start.visit);
    EXPECT_EQ(start.visit->handoff_block, "");
    EXPECT_TRUE(rig.companion->finish_visit(*start.visit, false).is_null()) << "a visit that never started";

    const std::size_t memories = rig.conversation->memory_store().records.size();
    start.visit->start(nlohmann::ordered_json::object());
    clock = 2000;
    const json summary = rig.companion->finish_visit(*start.visit, false);
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["at"], 2000.0);
    EXPECT_GT(rig.conversation->memory_store().records.size(), memories);
  }
}

// Covers the companion's views: model loaded, the wrapped conversation, and a restore state of
// done when nothing is pending. return_greeting_waiting holds only while the active reply's source
// is "game_return" and no first audio time has been set. With the model unloaded, a return still
// queues its greeting, but the restore fails and the page gets an error.
TEST(JarGameCompanion, RestoreAndReturnGreetingStates) {
  JarRig rig;
  rig.build();
  Conversation& jar = *rig.conversation;
  EXPECT_TRUE(rig.companion->model_loaded());
  EXPECT_EQ(rig.companion->conversation(), &jar);
  EXPECT_EQ(rig.companion->jar_restore(), GameCompanion::JarRestore::done);

  EXPECT_FALSE(rig.companion->return_greeting_waiting());
  Access::start_reply(jar, "native:9");
  Access::active_reply(jar).source = "game_return";
  EXPECT_TRUE(rig.companion->return_greeting_waiting());
  Access::active_reply(jar).first_audio_time = 10;
  EXPECT_FALSE(rig.companion->return_greeting_waiting()) << "it has begun to play";
  Access::active_reply(jar).first_audio_time = -1;
  Access::active_reply(jar).source = "scripted";
  EXPECT_FALSE(rig.companion->return_greeting_waiting());

  // Unloading the model in the script flips model_loaded, and the restore below then fails.
  rig.conv.brain->script().loaded = false;
  EXPECT_FALSE(rig.companion->model_loaded());
  rig.companion->return_from_game(json{{"prompt", "back"}, {"at", 90}}, 100);
  EXPECT_TRUE(rig.companion->return_greeting_waiting()) << "the return queues its greeting";
  rig.companion->restore_after_game(100);
  EXPECT_EQ(rig.companion->jar_restore(), GameCompanion::JarRestore::failed);
  // The failure reaches the page as the conversation's assistant_error event.
  EXPECT_EQ(rig.conv.first("assistant_error")["message"], "Jar world is unavailable");
}

}  // namespace
}  // namespace pimlet
