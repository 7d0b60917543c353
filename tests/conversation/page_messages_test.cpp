/*
 * Feeds JSON page messages to a Conversation built by the test rig and checks what it consumes,
 * what state it changes and what it sends back. on_page_message takes the message text and a time
 * and returns true when it consumed the message; playback_state and unknown messages return false.
 * The access class reads and sets private fields such as the warm-up time, plan notes and the
 * active reply. Brain reset results arrive through the brain double and are acted on at the next
 * tick.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

struct PageMessages : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  // Builds a silent conversation, attaches it to the rig, switches it to jar mode at time 1 and
  // clears what that sent, so each case sees only its own output.
  void start() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    page({{"type", "mode"}, {"mode", "jar"}}, 1);
    rig.sent.clear();
  }
  // Messages go in as dumped text, the form the page sends.
  bool page(const nlohmann::json& message, double now) { return conversation->on_page_message(message.dump(), now); }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    // Counts sent messages of one type, so a case can check that none was sent.
    for (const std::string& t : rig.types()) n += t == type ? 1 : 0;
    return n;
  }
};

TEST_F(PageMessages, ConsumedTypes) {
  start();
  EXPECT_FALSE(page({{"type", "playback_state"}, {"playing", true}}, 10)) << "handled, still offered to the voice session";
  EXPECT_TRUE(Access::page_playing(*conversation));
  // Each of these types is consumed even with no other fields; playback_finished among them clears
  // the playing flag set above.
  for (const char* type : {"focus", "user_activity", "idle_activity", "feedback_applied", "capture_settings", "prefill",
                           "playback_timing", "playback_finished", "presence"}) {
    EXPECT_TRUE(page({{"type", type}}, 20)) << type;
  }
  // Neither a level message nor one without a type is consumed.
  EXPECT_FALSE(page({{"type", "audio_level"}}, 30));
  EXPECT_FALSE(page({{"no_type", 1}}, 30));
  EXPECT_FALSE(Access::page_playing(*conversation)) << "playback_finished";
}

TEST_F(PageMessages, FocusWithoutABooleanChangesNothing) {
  start();
  Access::last_world_change(*conversation) = 100;
  // A focus with no field, a string or a number is consumed but not read as a loss of focus, so
  // the page stays focused and the world-change time stays at 100.
  for (const nlohmann::json& focus : {nlohmann::json{{"type", "focus"}}, nlohmann::json{{"type", "focus"}, {"focused", "no"}},
                                      nlohmann::json{{"type", "focus"}, {"focused", 0}}}) {
    EXPECT_TRUE(page(focus, 200000));
    EXPECT_TRUE(Access::page_focused(*conversation));
    EXPECT_EQ(Access::last_world_change(*conversation), 100);
  }
}

TEST_F(PageMessages, RegainedFocusAfterALongQuietSchedulesTheWarmUp) {
  struct Case {
    double state_change;  // the last state change
    double expected_due;
  };
  // Focus lost at 500 and regained at 90000 is 89500 of quiet; both cases fit a due time of the
  // later of now and 4000 after the state change: 1000 gives 90000, 88000 gives 92000.
  for (const Case& c : {Case{1000, 90000}, Case{88000, 92000}}) {
    // A fresh rig per case; the previous conversation was dropped at the end of its case, so none
    // outlives the rig it was attached to.
    rig = test::ConversationRig();
    start();
    page({{"type", "focus"}, {"focused", false}}, 500);
    Access::set_clock(*conversation, c.state_change);
    conversation->set_state_block("mood=happy", false);
    // -1 marks nothing scheduled, so any other value shows the regained focus set a warm-up.
    Access::warm_up_due(*conversation) = -1;
    page({{"type", "focus"}, {"focused", true}}, 90000);
    EXPECT_EQ(Access::warm_up_due(*conversation), c.expected_due) << c.state_change;
    EXPECT_FALSE(Access::stale(*conversation));
    conversation.reset();
  }
  // Under 80 s of quiet nothing is scheduled.
  rig = test::ConversationRig();
  start();
  page({{"type", "focus"}, {"focused", false}}, 500);
  conversation->set_state_block("mood=happy", false);
  Access::warm_up_due(*conversation) = -1;
  // 79999 of quiet, one short of 80000, schedules nothing.
  page({{"type", "focus"}, {"focused", true}}, 80499);
  EXPECT_EQ(Access::warm_up_due(*conversation), -1);
}

TEST_F(PageMessages, HumanTypingPreparesOnlyWhenHeCanAnswer) {
  start();
  conversation->set_state_block("mood=happy", false);
  // With a mood that can answer, typed text prepares a typed turn.
  page({{"type", "human_typing"}, {"text", "hi"}}, 100);
  ASSERT_TRUE(Access::typed_turn(*conversation));
  page({{"type", "human_typing"}, {"text", "   "}}, 200);
  EXPECT_FALSE(Access::typed_turn(*conversation)) << "only spaces drop the typed turn";

  conversation->set_state_block("mood=asleep", false);
  page({{"type", "human_typing"}, {"text", "wake up"}}, 300);
  EXPECT_FALSE(Access::typed_turn(*conversation)) << "asleep: nothing is prepared";
}

TEST_F(PageMessages, ActionResults) {
  start();
  // The plan note for native:1 expects target bowl, so a result for ball does not match it.
  Access::set_plan_note(*conversation, "native:1", u"E", u"bowl");
  const std::size_t experiences = Access::experiences(*conversation).size();
  const std::string life_before = Access::life(*conversation).to_json();

  // The plan note names another target: the life state is left alone, the note still goes.
  page({{"type", "action_result"}, {"requestId", "native:1"}, {"code", "E"}, {"target", "ball"}, {"status", "failed"},
        {"reason", "out of\r\nreach"}},
       100);
  EXPECT_EQ(Access::life(*conversation).to_json(), life_before);
  EXPECT_EQ(Access::plan_note(*conversation, "native:1"), nullptr);
  ASSERT_EQ(Access::action_results(*conversation).size(), 1u);
  const ActionResult& note = Access::action_results(*conversation).back();
  EXPECT_EQ(note.target, u"ball");
  // Each of CR and LF in the reason becomes a space, giving two spaces.
  EXPECT_EQ(note.reason, u"out of  reach");
  ASSERT_EQ(Access::experiences(*conversation).size(), experiences + 1);
  // The experience key joins action, the request id and the code with colons, and its text is the
  // result as JSON.
  EXPECT_EQ(Access::experiences(*conversation).back().key, u"action:native:1:E");
  EXPECT_EQ(Access::experiences(*conversation).back().text,
            u"{\"code\":\"E\",\"target\":\"ball\",\"status\":\"failed\",\"reason\":\"out of  reach\"}");

  // Waking adds no experience; a status outside the six is ignored.
  page({{"type", "action_result"}, {"requestId", "native:2"}, {"code", "awaken"}, {"status", "completed"}}, 110);
  EXPECT_EQ(Access::experiences(*conversation).size(), experiences + 1);
  // A missing target is recorded as -.
  EXPECT_EQ(Access::action_results(*conversation).back().target, u"-");
  page({{"type", "action_result"}, {"requestId", "native:3"}, {"code", "E"}, {"status", "done"}}, 120);
  // done is not a known status, so no note is added and the count stays at 2.
  EXPECT_EQ(Access::action_results(*conversation).size(), 2u);

  // Six more started notes bring the count to eight.
  for (int i = 0; i < 6; ++i) {
    page({{"type", "action_result"}, {"requestId", "n" + std::to_string(i)}, {"code", "S" + std::to_string(i)},
          {"status", "started"}},
         130 + i);
  }
  ASSERT_EQ(Access::action_results(*conversation).size(), 8u);
  EXPECT_EQ(Access::action_results(*conversation).front().code, u"E") << "eight notes";
  // queued is accepted, and at the cap of eight the oldest note, E, is dropped, leaving awaken
  // first.
  page({{"type", "action_result"}, {"requestId", "n9"}, {"code", "S9"}, {"status", "queued"}}, 140);
  EXPECT_EQ(Access::action_results(*conversation).size(), 8u);
  EXPECT_EQ(Access::action_results(*conversation).front().code, u"awaken") << "the ninth evicts the oldest";
}

TEST_F(PageMessages, HidingTheJarStopsOnlyTheCompanionsOwnTalk) {
  struct Case {
    const char* source;
    bool stopped;
  };
  // Only replies the companion began itself, proactive and continuation, are aborted on hiding;
  // voice and text replies run on.
  for (const Case& c : {Case{"proactive", true}, Case{"continuation", true}, Case{"voice", false}, Case{"text", false}}) {
    rig = test::ConversationRig();
    start();
    Access::start_reply(*conversation, "native:4");
    Access::active_reply(*conversation).source = c.source;
    EXPECT_TRUE(page({{"type", "presence"}, {"visible", false}}, 100));
    EXPECT_EQ(Access::has_active_reply(*conversation), !c.stopped) << c.source;
    if (c.stopped) {
      EXPECT_EQ(rig.first("assistant_abort")["reason"], "jar hidden");
    }
    // The conversation stays busy in every case, aborted or not.
    EXPECT_TRUE(conversation->busy());
    conversation.reset();
  }
}

TEST_F(PageMessages, BeginAgainResetsAndReportsTheBrainReset) {
  start();
  conversation->set_state_block("mood=happy", false);
  Access::set_plan_note(*conversation, "native:1", u"E", u"bowl");
  // begin_again is consumed, leaves jar mode, clears plan notes, sends an empty image list and
  // asks the brain for one reset with SYSTEM.
  EXPECT_TRUE(page({{"type", "begin_again"}, {"requestId", 42}}, 100));
  EXPECT_FALSE(Access::jar_mode(*conversation));
  EXPECT_EQ(Access::plan_note_count(*conversation), 0u);
  const nlohmann::json images = rig.first("images");
  EXPECT_EQ(images["images"], nlohmann::json::array());
  ASSERT_EQ(rig.brain->resets.size(), 1u);
  EXPECT_EQ(rig.brain->resets[0], std::optional<std::string>("SYSTEM"));
  EXPECT_EQ(count("begin_again_done"), 0u) << "not before the reset's result";

  // A finished reset with the ticket the brain double handed out; begin_again_done is sent only at
  // the next tick, echoing requestId 42, and the install ticket returns to 0.
  brain::TaskResult done;
  done.ticket = rig.brain->reset_tickets[0];
  done.kind = 1;
  rig.brain->finish_task(done);
  conversation->tick(200);
  EXPECT_EQ(rig.first("begin_again_done")["requestId"], 42);
  EXPECT_EQ(Access::install_ticket(*conversation), 0u);
}

TEST_F(PageMessages, BeginAgainFailures) {
  // With the reset refused, begin_again_error is sent at once, and with no requestId in the
  // message it carries null.
  rig.brain_script.refuse_reset = true;
  start();
  page({{"type", "begin_again"}}, 100);
  nlohmann::json error = rig.first("begin_again_error");
  EXPECT_TRUE(error["requestId"].is_null());
  EXPECT_EQ(error["message"], "brain reset was not accepted");

  conversation.reset();
  // The conversation is dropped before its rig is replaced.
  rig = test::ConversationRig();
  start();
  page({{"type", "begin_again"}, {"requestId", "r1"}}, 100);
  brain::TaskResult failed;
  failed.ticket = rig.brain->reset_tickets[0];
  failed.kind = 1;
  // A failed reset reports its error twice: as a brain maintenance error and as the begin_again
  // error for r1.
  failed.error = "model lost";
  rig.brain->finish_task(failed);
  conversation->tick(200);
  EXPECT_EQ(rig.first("brain_maintenance_error")["message"], "model lost");
  error = rig.first("begin_again_error");
  EXPECT_EQ(error["requestId"], "r1");
  EXPECT_EQ(error["message"], "model lost");
}

}  // namespace
}  // namespace pimlet
