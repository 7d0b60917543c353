/*
 * Tests how a Conversation answers human turns, run end to end against doubles. accept_human_turn
 * takes a turn in; the rig records outgoing messages by type, and the scripted brain records each
 * chat request. run_reply waits for the brain double's stream and then pumps the conversation so
 * the reply is delivered. The Answering fixture's start() sets the scripts, builds the
 * conversation, sets jar mode, attaches it and clears the sent log, so each test sees only its own
 * messages. The ReplyInFlight tests feed ResponseItems straight into the conversation without a
 * brain.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

struct Answering : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  // Script settings must be made before build() reads the rig; jar mode is set after building but
  // before attaching, and the sent log is cleared last so nothing sent while building or attaching
  // is counted.
  void start(bool jar_mode = true) {
    rig.speech_script.silent = true;
    rig.config.temperature = 0.6;
    rig.config.top_p = 0.8;
    conversation = rig.build();
    Access::jar_mode(*conversation) = jar_mode;
    rig.attach(*conversation);
    rig.sent.clear();
  }

  // The brain double is waited on before pumping at time now, so the pump sees the streamed
  // pieces.
  void run_reply(double now) {
    rig.brain->wait_streamed();
    Access::pump(*conversation, now);
  }
};

TEST_F(Answering, TypedTurnStartsTheBrainAndStreamsToCompletion) {
  // The head and body come in one piece and the action line in a second, so the section arrives
  // after text has already streamed.
  rig.brain_script.pieces = {"\xE2\x91\xA2 Hello there.", "\nACT:S"};
  start();
  conversation->accept_human_turn(u"How are you?", 0, "text", 100);
  // The brain request is sent before the echoed user message, and the assistant start comes after
  // both.
  EXPECT_EQ(rig.types(), (Types{"brain_request", "user_message", "assistant_start"}));
  const nlohmann::json begin = rig.first("assistant_start");
  EXPECT_EQ(begin["requestId"], "native:1");
  EXPECT_EQ(begin["source"], "text");
  EXPECT_EQ(begin["audioSerial"], 1);
  EXPECT_EQ(rig.first("user_message")["text"], "How are you?");
  EXPECT_EQ(rig.first("brain_request")["sleep"], "none");

  const std::vector<brain::ChatRequest> chats = rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].temperature, 0.6);
  EXPECT_EQ(chats[0].top_p, 0.8);
  EXPECT_EQ(chats[0].max_tokens, 120);
  EXPECT_EQ(chats[0].reference, "native:1");
  ASSERT_TRUE(chats[0].context) << "the jar's prompt context goes into the context slot";
  // The line begins with the HUMAN marker and local time, while the jar context goes in its own
  // context slot.
  EXPECT_EQ(chats[0].line.find("HUMAN\n[Local time: "), 0u) << "the context is not repeated in the line";
  EXPECT_NE(chats[0].line.find("How are you?"), std::string::npos);

  rig.sent.clear();
  run_reply(200);
  const Types types = rig.types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "assistant_delta");
  // The reply ends with the act, then assistant_done, then assistant_complete, in that order.
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()), (Types{"act", "assistant_done", "assistant_complete"}));
  const nlohmann::json act = rig.first("act");
  EXPECT_EQ(act["code"], "S");
  EXPECT_EQ(act["requestId"], "native:1");
  const nlohmann::json done = rig.first("assistant_done");
  EXPECT_EQ(done["text"], "Hello there.");
  EXPECT_EQ(done["act"]["code"], "S");
  EXPECT_FALSE(Access::has_active_reply(*conversation));
  EXPECT_EQ(Access::heard_note(*conversation), std::make_pair(std::string("native:1"), 1.0));
  EXPECT_EQ(Access::plan_note(*conversation, "native:1")->code, u"S");
  ASSERT_TRUE(Access::last_exchange(*conversation));
  EXPECT_EQ(Access::last_exchange(*conversation)->reply_text, u"Hello there.");
  ASSERT_TRUE(Access::continuation(*conversation));
  // The continuation's dialogue ends with the reply, whose role is "dog".
  EXPECT_EQ(Access::continuation(*conversation)->dialogue.back().role, u"dog");
  EXPECT_EQ(Access::continuation(*conversation)->facts, u"{}");
}

// The blank test the brain's chat applies decides whether the reply reaches the page at all: a stray
// star before speech must not lose it, a stage direction alone is still nothing to say.
TEST_F(Answering, AStrayStarReplyIsShownAndSpoken) {
  const struct {
    std::vector<std::string> pieces;
    std::string text;  // empty: withheld
  } cases[] = {
      {{"*Really, I like it a lot!"}, "Really, I like it a lot!"},
      {{"\xE2\x91\xA3 happy", "\n*really like it. Yes we go."}, "really like it. Yes we go."},
      {{"*wags tail*"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.back());
    // The old conversation is destroyed before its rig is replaced, so each case starts from fresh
    // doubles.
    conversation.reset();
    rig = test::ConversationRig();
    rig.brain_script.pieces = c.pieces;
    // judge_blank makes the brain double apply its blank test, which decides whether the reply is
    // withheld.
    rig.brain_script.judge_blank = true;
    start();
    conversation->accept_human_turn(u"Do you like it?", 0, "text", 100);
    rig.sent.clear();
    const std::size_t fed = rig.speech->fed.size();  // the start's own line is not the reply's
    run_reply(200);
    std::string spoken;
    for (std::size_t i = fed; i < rig.speech->fed.size(); ++i) {
      const ResponseItem& item = rig.speech->fed[i];
      // Spoken segments are joined with single spaces for comparison with the expected text.
      if (item.kind == ResponseItem::speech) spoken += (spoken.empty() ? "" : " ") + js_text::utf16_to_utf8(item.text);
    }
    EXPECT_EQ(spoken, c.text);
    EXPECT_FALSE(Access::has_active_reply(*conversation));
    const Types types = rig.types();
    // A withheld reply sends no assistant_done, and there is no exchange left to check.
    if (c.text.empty()) {
      EXPECT_EQ(std::count(types.begin(), types.end(), "assistant_done"), 0);
      continue;
    }
    EXPECT_EQ(rig.first("assistant_done")["text"], c.text);
    ASSERT_TRUE(Access::last_exchange(*conversation));
    EXPECT_EQ(js_text::utf16_to_utf8(Access::last_exchange(*conversation)->reply_text), c.text);
  }
}

TEST_F(Answering, StopRequestMidReplyStopsAndStartsNothing) {
  start();
  conversation->accept_human_turn(u"Tell me a story", 0, "text", 100);
  ASSERT_TRUE(Access::has_active_reply(*conversation));
  rig.sent.clear();
  conversation->accept_human_turn(u"Pimlet, that's enough!", 1, "voice", 150);
  // A stop phrase mid-reply sends one abort and two playback stops, each carrying the reason
  // "speech stop".
  EXPECT_EQ(rig.types(), (Types{"assistant_abort", "playback_stop", "playback_stop"}));
  for (const nlohmann::json& message : rig.messages()) EXPECT_EQ(message["reason"], "speech stop");
  EXPECT_FALSE(Access::has_active_reply(*conversation));
  EXPECT_FALSE(Access::has_pending_turn(*conversation));
  // Only the first turn reached the brain; the stop phrase started no chat.
  EXPECT_EQ(rig.brain->chats().size(), 1u);
}

TEST_F(Answering, TypedTurnWhileAsleep) {
  start();
  Access::jar_state(*conversation) = u"mood=asleep\nactivity=sleeping\n";
  // Typed words never shout; a draw below 0.25 keeps him asleep, so only some turns wake him. Turns
  // that stay asleep send nothing but the sleep response.
  for (int i = 0; i < 40; ++i) {
    rig.sent.clear();
    conversation->accept_human_turn(u"hello", 0, "text", 100 + i);
    const nlohmann::json sleeping = rig.first("sleep_response");
    EXPECT_TRUE(sleeping["turnId"].is_null());
    // A turn that leaves him asleep produces only the sleep response; a waking one goes to the
    // brain marked "wake" and is run to completion.
    if (sleeping["wake"] == false) {
      EXPECT_EQ(rig.types(), (Types{"sleep_response"}));
    } else {
      EXPECT_EQ(rig.first("brain_request")["sleep"], "wake");
      run_reply(200 + i);
    }
  }
  // A direct command is answered even when it does not wake him.
  bool answered_asleep = false;
  // Up to 60 tries are allowed, because whether a turn wakes him varies from turn to turn.
  for (int i = 0; i < 60 && !answered_asleep; ++i) {
    rig.sent.clear();
    conversation->accept_human_turn(u"roll over", 0, "text", 1000 + i);
    // A missing wake field counts as true, so only an explicit false fails here.
    for (const nlohmann::json& message : rig.messages()) EXPECT_NE(message.value("wake", true), false);
    // "ignore" marks a command answered while he stays asleep.
    answered_asleep = rig.first("brain_request")["sleep"] == "ignore";
    run_reply(1100 + i);
  }
  EXPECT_TRUE(answered_asleep);
}

TEST_F(Answering, QuietRepeatedPraise) {
  start();
  conversation->accept_human_turn(u"good dog", 0, "text", 100);
  EXPECT_EQ(rig.first("emotion_appraisal")["feedback"], "praise");
  run_reply(110);
  rig.sent.clear();
  // The repeat praise at 5000 gets a quiet reply straight from the conversation: start, done and
  // complete are sent with no brain request.
  conversation->accept_human_turn(u"Good boy!", 0, "text", 5000);
  EXPECT_EQ(rig.types(), (Types{"emotion_appraisal", "user_message", "assistant_start", "assistant_done", "assistant_complete"}));
  EXPECT_EQ(rig.first("assistant_start")["quiet"], true);
  EXPECT_EQ(rig.first("assistant_done")["quiet"], true);
  EXPECT_TRUE(rig.first("assistant_done")["act"].is_null());
  EXPECT_EQ(rig.brain->chats().size(), 1u) << "no brain request for the quiet reply";

  rig.sent.clear();
  conversation->accept_human_turn(u"good dog", 0, "text", 30000);
  // The quiet reply still used native:2, so the third turn gets native:3.
  EXPECT_EQ(rig.first("brain_request")["requestId"], "native:3") << "more than 20 s later it is answered";
}

TEST_F(Answering, RevisedVoiceTurnCancelsTheEarlierRequest) {
  start();
  Access::set_voice_turn(*conversation, "v1");
  conversation->accept_human_turn(u"throw the bal", 1, "voice", 100);
  run_reply(110);
  rig.sent.clear();
  // The revision shares the voice turn v1, so it cancels native:1's action and drops that
  // request's plan note.
  conversation->accept_human_turn(u"throw the ball", 2, "voice_revision", 200);
  const nlohmann::json cancel = rig.first("action_cancel");
  EXPECT_EQ(cancel["requestId"], "native:1");
  EXPECT_EQ(cancel["reason"], "transcript revised");
  EXPECT_EQ(Access::plan_note(*conversation, "native:1"), nullptr);
  // Voice turns are not echoed, so the brain request comes first.
  EXPECT_EQ(rig.types().front(), "brain_request") << "no user_message for a voice turn";
}

TEST_F(Answering, DueJarEventsMergeIntoTheTurn) {
  start();
  Access::jar_state(*conversation) = u"mood=calm\nsnack=on the floor by the bowl\n";
  Access::set_voice_turn(*conversation, "v1");
  Access::set_clock(*conversation, 1000);
  conversation->prepare_turn("v1", u"");
  JarEvent thrown;
  thrown.id = u"s1";
  thrown.kind = u"snack.thrown";
  thrown.target = u"snack";
  thrown.summary = u"a snack landed";
  // s1 is admitted at 1200, after the turn was prepared at 1000, so it belongs to this turn; s0 at
  // 900 comes before the turn began and is left out.
  ASSERT_TRUE(Access::jar_events(*conversation).admit(thrown, 1200));
  JarEvent before = thrown;  // before the human began: not his turn's
  before.id = u"s0";
  before.kind = u"ball.kicked";
  before.target = u"ball";
  ASSERT_TRUE(Access::jar_events(*conversation).admit(before, 900));

  conversation->accept_human_turn(u"did you see that?", 1, "voice", 1500);
  EXPECT_EQ(rig.first("event_merge")["eventIds"], nlohmann::json::array({"s1"}));
  EXPECT_EQ(rig.first("event_merge")["requestId"], "native:1");
  std::vector<brain::ChatRequest> chats = rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].suffix.find("\nsnack=on the floor by the bowl\n"), std::string::npos) << chats[0].suffix;
  EXPECT_EQ(chats[0].suffix.find("ball=") , std::string::npos);
  run_reply(1600);

  // The revision of the same turn keeps the merged text without taking the events again.
  rig.sent.clear();
  conversation->accept_human_turn(u"did you see that snack?", 2, "voice_revision", 1700);
  // first() throws std::runtime_error when no message of that type was sent, which here shows that
  // no event was merged.
  EXPECT_THROW(rig.first("event_merge"), std::runtime_error);
  chats = rig.brain->chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_NE(chats[1].suffix.find("snack=on the floor by the bowl"), std::string::npos);
  run_reply(1800);

  // Away from the jar, nothing is merged and the event waits.
  Access::away(*conversation) = true;
  JarEvent filled;
  filled.id = u"b1";
  filled.kind = u"bowl.filled";
  ASSERT_TRUE(Access::jar_events(*conversation).admit(filled, 2000));
  const std::size_t waiting = Access::jar_events(*conversation).size();
  rig.sent.clear();
  conversation->accept_human_turn(u"where are you?", 0, "text", 2000);
  EXPECT_THROW(rig.first("event_merge"), std::runtime_error);
  // While away, the new event stays queued, so the queue size is unchanged.
  EXPECT_EQ(Access::jar_events(*conversation).size(), waiting);
}

TEST_F(Answering, WantsOfAReplyReachTheLifeState) {
  rig.brain_script.pieces = {"Hi!\nACT:S\nWANT:E:t2:meal"};
  start();
  // The jar state names t2, the target the reply's WANT line points at.
  Access::jar_state(*conversation) = u"mood=calm\nt2=bowl, empty\n";
  conversation->accept_human_turn(u"are you hungry?", 0, "text", 100);
  run_reply(200);
  const LifeState& life = Access::life(*conversation);
  ASSERT_FALSE(life.wants.empty());
  EXPECT_EQ(life.wants.back().status, "pending");
  EXPECT_EQ(life.wants.back().code, "E");
  EXPECT_EQ(life.wants.back().trigger, "meal");
}

TEST_F(Answering, AStopReplyCancelsTheOpenWants) {
  rig.brain_script.pieces = {"Okay.\nACT:C"};
  start();
  Access::jar_state(*conversation) = u"mood=calm\nt2=bowl, empty\n";
  LifeState& life = Access::life(*conversation);
  // A want is put in place before the turn, so the reply's ACT:C has an open want to cancel.
  life.apply_reply_action({{u"E", u"t2", u"meal"}}, "native:text:0", Access::jar_state(*conversation));
  ASSERT_EQ(life.wants.size(), 1u);
  conversation->accept_human_turn(u"never mind", 0, "text", 100);
  // Accepting the turn already puts the pending want off, before any reply arrives.
  EXPECT_GT(life.wants[0].retry_at, 0) << "an answered turn puts the pending wants off";
  run_reply(200);
  EXPECT_EQ(life.wants[0].status, "cancelled");
  EXPECT_EQ(life.wants[0].reason, "asked to stop");
}

TEST_F(Answering, PlayDeadWithoutEmotionsIsDeclined) {
  start();
  conversation->accept_human_turn(u"play dead", 0, "text", 100);
  const std::vector<brain::ChatRequest> chats = rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  // Without the emotions it needs, the request carries a decline note in its suffix.
  EXPECT_NE(chats[0].suffix.find("PLAY DEAD REQUEST: You do not feel relaxed and trusting enough"), std::string::npos);
}

TEST_F(Answering, RefusedAndFailedStarts) {
  const struct {
    bool refuse;
    std::string error;
    std::string message;
  } cases[] = {{true, "", "brain slot unavailable"}, {false, "Response request limit exceeded", "Response request limit exceeded"}};
  for (const auto& c : cases) {
    test::ConversationRig local;
    local.speech_script.silent = true;
    // A refused chat gives the fixed message "brain slot unavailable", while a start error passes
    // its own text through as the message.
    local.brain_script.refuse_chat = c.refuse;
    local.brain_script.start_error = c.error;
    auto made = local.build();
    local.attach(*made);
    local.sent.clear();
    made->accept_human_turn(u"hi", 0, "text", 100);
    EXPECT_EQ(local.types(), (Types{"brain_request", "assistant_error"}));
    EXPECT_EQ(local.first("assistant_error")["message"], c.message);
    EXPECT_FALSE(Access::has_active_reply(*made));
  }
}

TEST_F(Answering, RequestIdsAndFactIdentitiesAreBounded) {
  rig.brain_script.pieces = {};
  start(false);
  for (int i = 1; i <= 129; ++i) {
    Access::set_voice_turn(*conversation, "v" + std::to_string(i));
    // The letter changes with i, so successive turns do not repeat the same text.
    conversation->accept_human_turn(u"hi " + std::u16string(1, char16_t(u'a' + i % 26)), 1, "voice", i * 10.0);
    run_reply(i * 10.0 + 5);
  }
  // After 129 turns only 128 request ids remain, with the oldest dropped; the recent fact ids are
  // held to 8.
  EXPECT_EQ(Access::request_id_count(*conversation), 128u);
  EXPECT_FALSE(Access::has_request_for(*conversation, "native:v1"));
  EXPECT_TRUE(Access::has_request_for(*conversation, "native:v129"));
  EXPECT_EQ(Access::recent_fact_ids(*conversation).size(), 8u);
}

TEST(ReplyInFlight, EventsOfTheReplyInFlight) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.attach(*conversation);
  rig.sent.clear();

  ResponseItem orphan;
  orphan.kind = ResponseItem::speech;
  orphan.text = u"x";
  const std::size_t fed_before = rig.speech->fed.size();
  // With no reply active, the item reaches only the speech feed, and no message is sent.
  Access::stream(*conversation, {orphan}, 1);
  EXPECT_TRUE(rig.sent.empty()) << "no reply active: only the speech feed sees it";
  EXPECT_EQ(rig.speech->fed.size(), fed_before + 1);

  Access::start_reply(*conversation, "native:7");
  ResponseItem segment;
  segment.kind = ResponseItem::speech;
  segment.index = 5;
  segment.text = u"a\U0001F600b";
  Access::stream(*conversation, {segment}, 2);
  // Index 5 grows the segment list to 6 entries.
  ASSERT_EQ(Access::segments(*conversation).size(), 6u);
  // "a", the emoji and "b" count as 3 characters, even though the emoji takes two UTF-16 units.
  EXPECT_EQ(Access::segments(*conversation)[5].characters, 3u) << "a surrogate pair is one character";

  ResponseItem aborted;
  aborted.kind = ResponseItem::aborted;
  ResponseItem stop = aborted;
  stop.kind = ResponseItem::stop_playing;
  // An aborted item followed by stop_playing sends the abort and a playback stop and ends the
  // active reply.
  Access::stream(*conversation, {aborted, stop}, 3);
  EXPECT_EQ(rig.types(), (Types{"assistant_abort", "playback_stop"}));
  EXPECT_FALSE(Access::has_active_reply(*conversation));

  rig.sent.clear();
  Access::start_reply(*conversation, "native:8");
  ResponseItem final_text;
  final_text.kind = ResponseItem::final_text;
  final_text.text = u"Woof.";
  Access::stream(*conversation, {final_text}, 4);
  EXPECT_EQ(rig.types(), (Types{"assistant_done"}));
  EXPECT_TRUE(Access::last_exchange(*conversation));
  // The reply came with no human text, so it leaves an exchange but no continuation and no
  // experiences.
  EXPECT_FALSE(Access::continuation(*conversation)) << "no human text: no continuation candidate";
  EXPECT_TRUE(Access::experiences(*conversation).empty());
}

TEST(ReplyInFlight, PlanNotesKeepTheNewest64AndTheFirstOfEach) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  ResponseItem plan;
  plan.kind = ResponseItem::plan_found;
  plan.plan = ReplyPlan{};
  for (int i = 1; i <= 65; ++i) {
    Access::start_reply(*conversation, "r" + std::to_string(i));
    plan.plan->first.code = i == 1 ? u"E" : u"S";
    Access::stream(*conversation, {plan}, i);
  }
  // 65 replies leave 64 notes; r1, the oldest, is the one dropped.
  EXPECT_EQ(Access::plan_note_count(*conversation), 64u);
  EXPECT_EQ(Access::plan_note(*conversation, "r1"), nullptr);
  Access::start_reply(*conversation, "r2");
  plan.plan->first.code = u"F";
  Access::stream(*conversation, {plan}, 70);
  // A second plan for r2 does not replace its note: the first code, S, stays.
  EXPECT_EQ(Access::plan_note(*conversation, "r2")->code, u"S");
}

TEST(ReplyInFlight, ScriptedContinuationWithoutAudioOnlyCompletes) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.attach(*conversation);
  rig.sent.clear();
  Access::start_reply(*conversation, "native:2");
  Access::make_scripted(*conversation, "continuation");
  Access::finish(*conversation, 10);
  // A scripted continuation that finishes with no audio sends only assistant_complete and leaves
  // no heard note.
  EXPECT_EQ(rig.types(), (Types{"assistant_complete"}));
  EXPECT_FALSE(Access::heard_note(*conversation));
}

}  // namespace
}  // namespace pimlet
