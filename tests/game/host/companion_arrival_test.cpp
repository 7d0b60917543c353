/*
 * Tests how the companion runtime prepares its arrival line while a web game still shows its menu.
 * A full world preview can start a brain chat whose answer becomes a held, rendered line. The
 * runtime then reports to the page whether that line is ready, and the departure speaks it later.
 * Each case builds a fresh CompanionRuntimeRig and enters menu mode through in_menu. It then
 * drives the probe in order with explicit clock values: prepare_arrival, pieces streamed through
 * the recorded chat callback, chat_result, then tick or run_due_reaction. Page messages gather in
 * rig.sent and are read back through of_type.
 */
#include "game/host/companion_runtime.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/scenes/visits/game_visit.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/conversation_doubles.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::ConversationTestAccess;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;

// A reply in the brain's two-line form, an ACT line then a SAY line. The tests expect only its SAY
// text, "Fresh air at last!", to become the held arrival line.
constexpr const char* kLine = "ACT:N:-\nSAY: Fresh air at last!";

// Builds a preview from a world snapshot, marked full and carrying a sequence number. Tests below
// show that a preview with full false is rejected, and that a later world state must carry a
// larger seq than the last one accepted.
Json preview(const WorldSnapshotBuilder& world = {}, std::int64_t seq = 1) {
  OrderedJson state = world.json();
  state["full"] = true;
  state["seq"] = seq;
  return Json(state);
}

// A web game whose page still shows its menu.
std::unique_ptr<CompanionRuntimeProbe> in_menu(CompanionRuntimeRig& rig,
                                               GameRuntime::Options options = CompanionRuntimeRig::options()) {
  // The lifecycle option has to be set before build because it travels in the options. The probe
  // flags are set on the runtime once it is built.
  options.world_lifecycle = true;
  auto runtime = rig.build(std::move(options));
  runtime->app_audio = true;
  runtime->real_reactions = true;
  runtime->real_buffered = true;
  return runtime;
}

// Wraps a ticket, an outcome code and an optional error message as the brain's final result for a
// chat.
brain::Result result_of(std::uint64_t ticket, std::uint32_t outcome, std::string error = "") {
  brain::Result result;
  result.ticket = ticket;
  result.outcome = outcome;
  result.error = std::move(error);
  return result;
}

// Feeds one text piece through the most recently recorded chat callback.
void stream(CompanionRuntimeProbe& runtime, const std::string& piece) {
  const brain::ReplyView view;
  // The ticket is chats.size() + 500, so after the single arrival chat it is 501, the same ticket
  // the runtime records for that chat in TheRequest.
  runtime.callbacks.back()(runtime.chats.size() + 500, brain::Event::text, piece, view);
}

// The page message for a preparation that was given up: not ready, and failed.
const Json kRefused = {{"type", "arrival_ready"}, {"ready", false}, {"failed", true}};

// --- preparation ---

TEST(CompanionArrival, PreviewsThatPrepareNothing) {
  // Each case must leave the chat count unchanged and send nothing to the page, whatever its setup
  // did first.
  struct Case {
    const char* what;
    std::function<void(CompanionRuntimeProbe&)> setup;
    Json sent_preview;
  } cases[] = {
      {"a second preview while the first is pending",
       [](auto& r) { r.prepare_arrival(preview({}, 1), 1500); }, preview({}, 2)},
      {"a preview of the crypt", {}, preview(WorldSnapshotBuilder().scene("crypt", "the crypt"))},
      {"a preview after the world loaded", [](auto& r) { r.world_loaded = true; }, preview()},
      {"the player fighting", {}, preview(WorldSnapshotBuilder().player_fighting())},
      {"the companion fighting", {}, preview(WorldSnapshotBuilder().companion_fighting())},
      {"a preview the world rejects", {}, [] {
         Json rejected = preview();
         rejected["full"] = false;
         return rejected;
       }()},
      {"after the stop", [](auto& r) { r.stop(1500); }, preview()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = in_menu(rig);
    if (c.setup) c.setup(*runtime);
    const std::size_t chats = runtime->chats.size();
    // Setup may already have sent messages, so only messages caused by the preview under test are
    // counted.
    rig.sent.clear();
    runtime->prepare_arrival(c.sent_preview, 2000);
    EXPECT_EQ(runtime->chats.size(), chats);
    EXPECT_TRUE(rig.sent.empty());
  }

  // A runtime for the "cubicle_escape" game starts no arrival chat, even for a full preview of its
  // own game.
  CompanionRuntimeRig rig;
  auto office = in_menu(rig, CompanionRuntimeRig::options("cubicle_escape"));
  office->prepare_arrival(preview(WorldSnapshotBuilder().game("cubicle_escape")), 2000);
  EXPECT_TRUE(office->chats.empty());
}

// A preview that prepares no line still becomes the current world: its seq 5 and area are kept. A
// later state with seq 5 is then refused, and one with seq 6 is accepted.
TEST(CompanionArrival, AnAcceptedPreviewIsTheWorld) {
  CompanionRuntimeRig rig;
  auto runtime = in_menu(rig);
  runtime->prepare_arrival(preview(WorldSnapshotBuilder().scene("crypt", "the crypt"), 5), 2000);
  EXPECT_TRUE(runtime->chats.empty());
  EXPECT_EQ(runtime->world.last_seq(), 5);
  EXPECT_EQ(runtime->world.area(), u"crypt");
  EXPECT_FALSE(runtime->world_state(preview({}, 5), 2100));
  EXPECT_TRUE(runtime->world_state(preview({}, 6), 2100));
}

// Checks the single chat request and the arrival record it creates. The visit's trip_before flag
// decides whether the suffix ends in "yes." or "no.".
TEST(CompanionArrival, TheRequest) {
  for (const bool trip : {false, true}) {
    SCOPED_TRACE(trip ? "a remembered trip" : "no earlier trip");
    CompanionRuntimeRig rig;
    GameRuntime::Options options = CompanionRuntimeRig::options();
    if (trip) {
      // The visit shares the rig conversation's memory store, so the runtime reads trip_before
      // from this visit object.
      options.visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
      options.visit->trip_before = true;
    }
    auto runtime = in_menu(rig, std::move(options));
    runtime->prepare_arrival(preview(), 2000);
    ASSERT_EQ(runtime->chats.size(), 1u);
    const brain::ChatRequest& request = runtime->chats[0];
    EXPECT_TRUE(request.line.starts_with("HUMAN\nWORLD EVENT (not a human command): "));
    EXPECT_EQ(request.line, "HUMAN\n" + js_text::utf16_to_utf8(runtime->world_event_prompt("jar_departure")));
    EXPECT_EQ(request.suffix, "\nCURRENT EMOTIONS\n" + runtime->emotions_text() + catalog_text(18) +
                                  (trip ? "yes.\n" : "no.\n"));
    EXPECT_EQ(request.temperature, 0.9);
    EXPECT_EQ(request.top_p, 0.95);
    EXPECT_EQ(request.max_tokens, 96);
    EXPECT_FALSE(request.keep);
    EXPECT_FALSE(request.no_live);
    EXPECT_TRUE(request.action);
    EXPECT_TRUE(request.require_action);
    ASSERT_TRUE(runtime->arrival);
    EXPECT_TRUE(runtime->arrival->pending);
    EXPECT_FALSE(runtime->arrival->ready);
    EXPECT_EQ(runtime->arrival->area, u"overworld");
    // The arrival keeps the chat's ticket, 501, so chat_result can match the answer. started_at,
    // 2000, is later used to compute elapsedMs.
    EXPECT_EQ(runtime->arrival->ticket, 501u);
    EXPECT_EQ(runtime->arrival->started_at, 2000);
    // Starting the preparation by itself tells the page nothing.
    EXPECT_TRUE(rig.sent.empty());
  }
}

// When the brain refuses the chat, the page gets kRefused and then a log carrying the error. No
// arrival is kept, so the next preview starts a new preparation.
TEST(CompanionArrival, ABusyBrainIsToldToThePageAndALaterPreviewTriesAgain) {
  CompanionRuntimeRig rig;
  auto runtime = in_menu(rig);
  runtime->refuse_chats = true;
  runtime->prepare_arrival(preview({}, 1), 2000);
  EXPECT_EQ(rig.sent, (std::vector<Json>{kRefused,
                                         {{"type", "runtime_log"},
                                          {"component", "arrival-preparation"},
                                          {"message", "Menu preparation unavailable; use normal arrival"},
                                          {"error", "brain busy"}}}));
  EXPECT_FALSE(runtime->arrival);

  runtime->refuse_chats = false;
  rig.sent.clear();
  runtime->prepare_arrival(preview({}, 2), 2500);
  // The refused request is still recorded in chats, which is why the retry is the second entry.
  EXPECT_EQ(runtime->chats.size(), 2u);
  EXPECT_TRUE(runtime->arrival);
  EXPECT_TRUE(rig.sent.empty());
}

// --- the brain's answer and its announcement ---

TEST(CompanionArrival, PiecesFromTheBrainThreadReachTheLine) {
  // Calls the callback from another thread. The ACT line and a SAY line split across pieces must
  // still come back together as one text once chat_result completes.
  CompanionRuntimeRig rig;
  auto runtime = in_menu(rig);
  runtime->prepare_arrival(preview(), 2000);
  const brain::ChatCallback callback = runtime->callbacks.back();
  std::thread worker([callback] {
    const brain::ReplyView view;
    for (const char* piece : {"ACT:N:-\n", "SAY: Fresh air ", "at last!"}) {
      EXPECT_TRUE(callback(501, brain::Event::text, piece, view));
    }
    EXPECT_TRUE(callback(501, brain::Event::done, "", view));
  });
  worker.join();
  runtime->chat_result(result_of(501, brain::Result::completed), 2400);
  EXPECT_EQ(runtime->arrival->text, u"Fresh air at last!");
}

// Each case streams one answer and sets whether the world loaded. It then delivers results and
// checks the held text, the logs, the kRefused message and the held speech.
TEST(CompanionArrival, TheAnswerBecomesTheHeldLineOrIsGivenUp) {
  struct Case {
    const char* what;
    std::uint32_t outcome;
    const char* piece;
    bool loaded;  // the world loaded before the answer came
    std::u16string text;
    std::vector<std::string> logs;
    bool refused;
  } cases[] = {
      {"a line", brain::Result::completed, kLine, false, u"Fresh air at last!",
       {"Arrival line prepared silently in menu"}, false},
      {"a line with an action", brain::Result::completed, "ACT:F:player\nSAY: Coming along!", false, u"", {}, true},
      {"no letters", brain::Result::completed, "ACT:N:-\nSAY: 42!", false, u"", {}, true},
      {"unusable", brain::Result::completed, "ACT:Q:zz\nSAY: Hm, hm.", false, u"", {}, true},
      {"failed", brain::Result::failed, kLine, false, u"", {"Menu preparation unavailable; use normal arrival"}, true},
      {"cancelled", brain::Result::cancelled, kLine, false, u"", {}, true},
      {"failed after the world loaded", brain::Result::failed, kLine, true, u"",
       {"Menu preparation unavailable; use normal arrival"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = in_menu(rig);
    runtime->prepare_arrival(preview(), 2000);
    stream(*runtime, c.piece);
    runtime->world_loaded = c.loaded;
    // A result for a different ticket must leave the arrival pending.
    runtime->chat_result(result_of(999, brain::Result::completed), 2100);  // not this arrival's
    ASSERT_TRUE(runtime->arrival->pending);
    // Only the matching ticket settles the arrival. Its ticket is then reset to 0, so later
    // results cannot match it again.
    runtime->chat_result(result_of(501, c.outcome, "boom"), 2400);
    ASSERT_TRUE(runtime->arrival);
    EXPECT_FALSE(runtime->arrival->pending);
    EXPECT_EQ(runtime->arrival->ticket, 0u);
    EXPECT_EQ(runtime->arrival->text, c.text);
    std::vector<std::string> logs;
    for (const Json& log : of_type(rig, "runtime_log")) {
      logs.push_back(log["message"]);
      EXPECT_EQ(log["component"], "arrival-preparation");
      if (log["message"] == "Arrival line prepared silently in menu") {
        // elapsedMs is the result time minus started_at: 2400 - 2000 = 400.
        EXPECT_EQ(log["elapsedMs"], 400);
      }
      if (c.outcome == brain::Result::failed) {
        EXPECT_EQ(log["error"], "boom");
      }
    }
    EXPECT_EQ(logs, c.logs);
    // A line with an action, one without letters, an unusable ACT, a failure or a cancellation is
    // refused to the page. The exception is a failure after the world loaded, which only logs.
    EXPECT_EQ(of_type(rig, "arrival_ready"), c.refused ? std::vector<Json>{kRefused} : std::vector<Json>{});
    // ready becomes true when the refusal has been announced, not only when a line was prepared.
    EXPECT_EQ(runtime->arrival->ready, c.refused);
    // A usable line is rendered and held for the departure.
    EXPECT_EQ(ConversationTestAccess::held_speech_holding(*rig.conversation), !c.text.empty());
    if (!c.text.empty()) {
      // A usable line is held with the "happy" voice.
      EXPECT_EQ(runtime->arrival->voice, u"happy");
    }
  }
}

// Two ticks run back to back. Each case announces at most one arrival_ready, so a rendered or
// failed line is reported once rather than on every tick.
TEST(CompanionArrival, TheTickAnnouncesTheRenderedLineOnce) {
  struct Case {
    const char* what;
    std::function<void(Conversation&)> render;
    bool loaded;
    std::vector<Json> announced;
  } cases[] = {
      {"rendered", [](Conversation& c) { ConversationTestAccess::finish_held_speech(c, 2400); }, false,
       {{{"type", "arrival_ready"}, {"ready", true}, {"failed", false}}}},
      {"synthesis failed", [](Conversation& c) { ConversationTestAccess::fail_held_speech(c); }, false, {kRefused}},
      {"rendered silence", [](Conversation& c) { ConversationTestAccess::finish_held_speech(c, 0); }, false, {}},
      {"still rendering", {}, false, {}},
      {"failed after the world loaded", [](Conversation& c) { ConversationTestAccess::fail_held_speech(c); }, true,
       {}},
  };
  // A rendered line is announced as ready, and a failed synthesis as kRefused. Nothing is
  // announced for rendered silence (length 0), for speech still rendering, or once the world has
  // loaded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = in_menu(rig);
    runtime->prepare_arrival(preview(), 2000);
    stream(*runtime, kLine);
    runtime->chat_result(result_of(501, brain::Result::completed), 2400);
    ASSERT_FALSE(runtime->arrival->text.empty());
    if (c.render) c.render(*rig.conversation);
    runtime->world_loaded = c.loaded;
    rig.sent.clear();
    runtime->tick(2500);
    runtime->tick(2600);
    EXPECT_EQ(of_type(rig, "arrival_ready"), c.announced);
    // ready becomes true exactly when something was announced to the page.
    EXPECT_EQ(runtime->arrival->ready, !c.announced.empty());
  }
}

// --- the departure waiting for the line ---

TEST(CompanionArrival, TheDepartureWaitsForThePreparedLine) {
  struct Case {
    const char* what;
    const char* piece;
    const char* area;  // where the world opened
    bool waits;
    bool spoken;
  } cases[] = {
      {"a prepared line", kLine, "overworld", true, true},
      {"no usable line", "ACT:F:player\nSAY: Coming along!", "overworld", true, false},
      {"the world opened elsewhere", kLine, "deep", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = in_menu(rig);
    runtime->prepare_arrival(preview(), 2000);
    stream(*runtime, c.piece);
    // The world loads before the answer, so no arrival_ready is expected later in this test.
    runtime->world_loaded = true;
    const WorldSnapshotBuilder world = WorldSnapshotBuilder().scene(c.area, "somewhere");
    // seq 2 is newer than the preview's seq 1, so the update is accepted and moves the world to
    // c.area.
    ASSERT_TRUE(runtime->world.update(OrderedJson(preview(world, 2))));
    runtime->reactions.observe(world.share());
    runtime->reactions.held_candidate = OrderedJson{
        {"kind", "jar_departure"}, {"at", 3000}, {"observedEvent", true}, {"text", "Off we go."}, {"style", "happy"}};
    // "overworld" is the area recorded when the arrival was prepared. A departure into any other
    // area does not wait for this chat.
    runtime->run_due_reaction(3000);
    const std::string event = js_text::utf16_to_utf8(runtime->world_event_prompt("jar_departure"));
    if (!c.waits) {
      // The line was written for another place: the brain greets this one.
      ASSERT_EQ(runtime->utterances.size(), 1u);
      EXPECT_EQ(runtime->utterances[0].text, event);
      EXPECT_EQ(runtime->utterances[0].utterance.reason, "jar_departure");
      continue;
    }
    // While waiting, the runtime holds an active reply marked "arrival:wait" on the fast route,
    // and sends the page nothing yet.
    ASSERT_TRUE(runtime->active);
    EXPECT_EQ(runtime->active->reason, "arrival:wait");
    EXPECT_TRUE(runtime->active->fast_route);
    EXPECT_TRUE(rig.sent.empty());

    // The answer arrives at 3500. The arrival record is cleared whether or not its line was
    // usable.
    runtime->chat_result(result_of(501, brain::Result::completed), 3500);
    EXPECT_FALSE(runtime->arrival);
    EXPECT_TRUE(of_type(rig, "arrival_ready").empty());  // the world has loaded
    const std::vector<Json> starts = of_type(rig, "assistant_start");
    // A usable line is spoken as the reaction's reply, with start and done messages. An unusable
    // one falls back to an event utterance built from the departure prompt at temperature 0.9.
    if (c.spoken) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0]["reason"], "jar_departure");
      EXPECT_EQ(starts[0]["source"], "reaction");
      ASSERT_EQ(of_type(rig, "assistant_done").size(), 1u);
      EXPECT_EQ(of_type(rig, "assistant_done")[0]["text"], "Fresh air at last!");
      EXPECT_TRUE(runtime->utterances.empty());
    } else {
      EXPECT_TRUE(starts.empty());
      EXPECT_FALSE(runtime->active);
      ASSERT_EQ(runtime->utterances.size(), 1u);
      EXPECT_EQ(runtime->utterances[0].text, event);
      EXPECT_EQ(runtime->utterances[0].utterance.source, "event");
      EXPECT_EQ(runtime->utterances[0].utterance.reason, "jar_departure");
      EXPECT_EQ(runtime->utterances[0].utterance.temperature, 0.9);
    }
  }
}

}  // namespace
}  // namespace pimlet
