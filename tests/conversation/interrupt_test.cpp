/*
 * Checks how Conversation interrupts a reply and what it keeps for a barge-in. The Interrupting
 * fixture builds a silent conversation, and start_voice_reply installs an active voice reply with
 * known segments and a known playback time. Each test calls Access::interrupt with a reason, a
 * time and optional flags, then reads the recorded messages, the heard note and the held barge-in
 * turn. The BargeIn test exercises BargeInTurn alone: note keeps a turn only when every condition
 * holds, and take hands it out once.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/barge_in_turn.h"
#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

struct Interrupting : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  void SetUp() override {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    rig.sent.clear();
  }

  // A voice reply of two segments (200 and 100 characters, the first 5 s long) whose playback began at 1000.
  void start_voice_reply(double playback_start) {
    Access::start_reply(*conversation, "native:4");
    auto& reply = Access::active_reply(*conversation);
    reply.source = "voice";
    reply.voice_turn_id = "v1";
    reply.human_text = u"tell me a story";
    reply.segments = {{200, 120000}, {100, 0}};
    reply.playback_report_time = playback_start;
  }
};

TEST_F(Interrupting, HeardFractionDecidesWhatHeKeeps) {
  Access::set_barge_in_detail(*conversation, "v2");
  start_voice_reply(1000);
  // Playback ran from 1000 to 3000, two of the first segment's five seconds, so 0.4 of it was
  // heard. Weighted by its 200 of 300 characters, that gives about 0.267.
  Access::interrupt(*conversation, "barge_in", 3000);
  auto note = Access::heard_note(*conversation);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->first, "native:4");
  EXPECT_NEAR(note->second, 0.4 * 200 / 300, 1e-9);
  EXPECT_FALSE(Access::barge_in_turn(*conversation)) << "more than a quarter was heard";
  EXPECT_EQ(rig.types(), (Types{"assistant_abort", "playback_stop"}));
  EXPECT_EQ(rig.first("assistant_abort")["reason"], "barge_in");

  // With no playback report the heard fraction is 0. The turn is therefore held, with the reply's
  // turn id and the id set by set_barge_in_detail.
  start_voice_reply(-1);  // the page never reported playback
  Access::interrupt(*conversation, "barge_in", 3000);
  EXPECT_EQ(Access::heard_note(*conversation)->second, 0);
  ASSERT_TRUE(Access::barge_in_turn(*conversation));
  EXPECT_EQ(Access::barge_in_turn(*conversation)->turn_id, "v1");
  EXPECT_EQ(Access::barge_in_turn(*conversation)->barge_in_turn_id, "v2");

  // Any other interruption forgets the turn.
  start_voice_reply(-1);
  // A reason other than barge_in clears the held turn.
  Access::interrupt(*conversation, "superseded", 3100);
  EXPECT_FALSE(Access::barge_in_turn(*conversation));
}

TEST_F(Interrupting, WithoutAReplyOnlyAPlayingPageIsStopped) {
  Access::interrupt(*conversation, "client", 10);
  EXPECT_TRUE(rig.sent.empty());
  Access::page_playing(*conversation) = true;
  Access::interrupt(*conversation, "client", 11);
  // Keys appear in alphabetical order because nlohmann::json keeps object members sorted, and the
  // time is written as a double.
  EXPECT_EQ(rig.sent, std::vector<std::string>{R"({"at":11.0,"reason":"client","type":"playback_stop"})"});
  rig.sent.clear();
  // The extra arguments add keepPlayback and a 60 ms stop delay to the playback_stop message.
  Access::interrupt(*conversation, "interrupted by meal.ready", 12, false, true, 60);
  EXPECT_EQ(rig.sent, std::vector<std::string>{
                          R"({"at":12.0,"keepPlayback":true,"playbackStopDelayMs":60,"reason":"interrupted by meal.ready","type":"playback_stop"})"});
}

TEST_F(Interrupting, KeptPlayback) {
  start_voice_reply(1000);
  // With playback kept, only assistant_abort is sent; the page gets no playback_stop.
  Access::interrupt(*conversation, "interrupted by ball.kicked", 2000, false, true, 60);
  EXPECT_EQ(rig.types(), (Types{"assistant_abort"}));
  const nlohmann::json abort = rig.first("assistant_abort");
  EXPECT_EQ(abort["keepPlayback"], true);
  EXPECT_EQ(abort["playbackStopDelayMs"], 60);
  EXPECT_TRUE(Access::heard_note(*conversation)) << "taken at now + delay";
}

TEST_F(Interrupting, SpeechStyleFromTheFirstSegment) {
  Access::start_reply(*conversation, "native:5");
  ResponseItem segment;
  segment.kind = ResponseItem::speech;
  // Level 4 on the first segment yields the style happy; the later level-3 segment must not change
  // it.
  segment.level = 4;
  segment.text = u"What a lovely day.";
  Access::feed(*conversation, segment);
  ResponseItem later = segment;
  later.level = 3;
  Access::feed(*conversation, later);
  ASSERT_GE(rig.speech->styles.size(), 2u);
  // styles gets one entry per fed segment, so the last two belong to these two segments.
  EXPECT_EQ(rig.speech->styles[rig.speech->styles.size() - 2], "happy");
  EXPECT_EQ(rig.speech->styles.back(), "happy") << "later segments keep the reply's style";
}

TEST_F(Interrupting, NapAnnouncementThatIsNoLongerTimely) {
  Access::start_reply(*conversation, "native:6");
  Access::active_reply(*conversation).nap_announcement = true;
  // A calm jar state makes the nap announcement no longer fit, which shows once items stream.
  Access::jar_state(*conversation) = u"mood=calm\n";
  ResponseItem delta;
  delta.kind = ResponseItem::delta;
  ResponseItem segment;
  segment.kind = ResponseItem::speech;
  segment.text = u"Time for a nap.";
  // Items fed before the stream are counted, so the loop checks only items added by it.
  const std::size_t fed = rig.speech->fed.size();
  Access::stream(*conversation, {delta, segment}, 100);
  EXPECT_FALSE(Access::has_active_reply(*conversation));
  EXPECT_EQ(rig.first("assistant_abort")["reason"], "nap announcement no longer timely");
  for (std::size_t i = fed; i < rig.speech->fed.size(); ++i) {
    EXPECT_NE(rig.speech->fed[i].kind, ResponseItem::speech) << "the rest of the batch was dropped";
  }
}

TEST_F(Interrupting, BargeInThatBroughtNothingNewIsAnsweredAgain) {
  start_voice_reply(-1);
  // Playback was never reported, so this barge-in holds the turn.
  conversation->barge_in("v2", 500);
  ASSERT_TRUE(Access::barge_in_turn(*conversation));
  rig.sent.clear();
  // take_barge_in moves the held turn out. Answering it again sends a new brain request with
  // source voice_revision, whose chat line repeats the original human words.
  conversation->answer_again(test::ConversationTestAccess::take_barge_in(*conversation), 600);
  EXPECT_EQ(rig.first("brain_request")["requestId"], "native:1");
  EXPECT_EQ(rig.first("assistant_start")["source"], "voice_revision");
  EXPECT_EQ(rig.brain->chats().back().line.find("tell me a story") != std::string::npos, true);
  conversation->answer_again(std::nullopt, 700);  // nothing held: nothing happens
}

TEST(BargeIn, NoteTakesOnlyAnEarlyBargeInOfAnotherVoiceTurn) {
  const struct {
    const char* reason;
    const char* source;
    double fraction;
    const char* turn;
    const char* by;
    bool noted;
  } cases[] = {
      {"barge_in", "voice", 0.1, "v1", "v2", true},   {"barge_in", "voice_revision", 0.24, "v1", "v2", true},
      {"barge_in", "voice", 0.25, "v1", "v2", false}, {"barge_in", "text", 0.1, "v1", "v2", false},
      {"superseded", "voice", 0.1, "v1", "v2", false}, {"barge_in", "voice", 0.1, "v1", "v1", false},
      {"barge_in", "voice", 0.1, "", "v2", false},
  };
  for (const auto& c : cases) {
    BargeInTurn turn;
    // A turn is noted only when all of these hold: reason barge_in, source voice or
    // voice_revision, a fraction below 0.25 (0.24 kept, 0.25 not), a nonempty turn id, and a
    // barging turn that differs from it.
    turn.note(c.reason, c.source, c.fraction, c.turn, u"words", c.by);
    EXPECT_EQ(turn.peek().has_value(), c.noted) << c.reason << " " << c.source << " " << c.fraction;
  }
  BargeInTurn turn;
  turn.note("barge_in", "voice", 0, "v1", u"words", "v2");
  // take(false) returns nothing but still clears the held turn; take(true) returns it.
  EXPECT_FALSE(turn.take(false));
  EXPECT_FALSE(turn.peek()) << "cleared even when the condition fails";
  turn.note("barge_in", "voice", 0, "v1", u"words", "v2");
  EXPECT_EQ(turn.take(true)->text, u"words");
}

}  // namespace
}  // namespace pimlet
