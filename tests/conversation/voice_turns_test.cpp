/*
 * Tests how Conversation handles voice events: the prefill sent to the brain while a turn is open,
 * retries of that prefill driven by tick, deferred prefills, barge-ins whose turn is dropped, a
 * greeting set aside by an opening turn, rites outside the jar, silent turns, remembered event
 * keys and malformed input. Each test configures the rig's scripts, then calls start, which builds
 * the conversation from the rig. It then feeds JSON events with explicit times and reads the
 * results through the rig's brain double, its sent messages and ConversationTestAccess.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

struct VoiceTurns : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  // The rig's scripts must be set before build reads them, so tests change brain_script before
  // calling start; jar_mode is set before attach, and the context page at time 1 comes before sent
  // is cleared so that only the test's own messages are checked.
  void start(bool jar_mode = true) {
    rig.speech_script.silent = true;
    conversation = rig.build();
    Access::jar_mode(*conversation) = jar_mode;
    rig.attach(*conversation);
    page(R"({"type":"context","text":"mood=happy\nball=floor"})", 1);
    rig.sent.clear();
  }
  // Events are dumped to text and go through the same parsing path as the raw strings in
  // HostileEvents.
  void voice(const nlohmann::json& event, double now) { conversation->on_voice_message(event.dump(), now); }
  void page(const std::string& text, double now) { conversation->on_page_message(text, now); }
  // Counts the brain's chat requests, which is how the tests tell that a turn was answered.
  std::size_t chats() { return rig.brain->chats().size(); }
};

TEST_F(VoiceTurns, PartialsKeepThePrefillOfTheWordsHeardAndTheTranscriptIsAnswered) {
  start();
  voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
  ASSERT_EQ(rig.brain->typings.size(), 1u);
  const auto& opened = rig.brain->typings[0];
  EXPECT_FALSE(opened.soft) << "a human turn's prefill interrupts background work";
  ASSERT_TRUE(opened.context) << "the prompt context travels in the context record";
  EXPECT_EQ(opened.text.find("HUMAN\n[Local time: "), 0u);
  EXPECT_TRUE(Access::prefill_armed(*conversation));

  struct Partial {
    const char* text;
    std::size_t typings;  // after this partial
    const char* ends_with;
  };
  // The typings counts are cumulative: the turn_open typing is 1, "well…?" reduces to the word
  // "well" and makes 2, "well, " has the same words and submits nothing, the trimmed "well hello"
  // makes 3, and the empty partial adds nothing.
  const Partial partials[] = {
      {"well\xE2\x80\xA6?", 2, "]\nwell"},  // an ellipsis and a question mark are not words
      {"well, ", 2, nullptr},               // the same words again submit nothing
      {"  well hello!  ", 3, "]\nwell hello"},
      {"", 3, nullptr},
  };
  double now = 200;
  for (const Partial& partial : partials) {
    voice({{"type", "partial"}, {"turnId", "t1"}, {"text", partial.text}}, now += 50);
    ASSERT_EQ(rig.brain->typings.size(), partial.typings) << partial.text;
    if (partial.ends_with) {
      EXPECT_TRUE(rig.brain->typings.back().text.ends_with(partial.ends_with)) << partial.text;
    }
  }
  // Three tickets: one from turn_open and one from each partial that submitted.
  EXPECT_EQ(Access::prefill_ticket_count(*conversation), 3u);

  // The transcript is answered only after turn_close for the same turnId; the answer disarms the
  // prefill and tags assistant_start with the closed turn.
  voice({{"type", "turn_close"}, {"turnId", "t1"}}, 500);
  voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", "well hello there"}}, 520);
  ASSERT_EQ(chats(), 1u);
  EXPECT_NE(rig.brain->chats()[0].line.find("well hello there"), std::string::npos);
  EXPECT_FALSE(Access::prefill_armed(*conversation));
  EXPECT_EQ(rig.first("assistant_start")["source"], "voice");
  EXPECT_EQ(rig.first("assistant_start")["closedTurnId"], "t1") << "the page ties the reply to the turn it closed";
}

// The script refuses the first two typings (ticket 0), and each refusal sets the retry 100 ms
// after the refusal: 100 gives 200, and 200 gives 300. At 300 the typing is accepted, and -1 means
// no retry is pending.
TEST_F(VoiceTurns, RefusedTurnPrefillIsRetriedByTheTick100MsLater) {
  rig.brain_script.refuse_typings = 2;
  start();
  voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
  EXPECT_EQ(rig.brain->typings.back().ticket, 0u);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), 200);
  conversation->tick(199);
  EXPECT_EQ(rig.brain->typings.size(), 1u) << "not before the retry time";
  conversation->tick(200);
  ASSERT_EQ(rig.brain->typings.size(), 2u);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), 300) << "refused again";
  conversation->tick(300);
  ASSERT_EQ(rig.brain->typings.size(), 3u);
  EXPECT_NE(rig.brain->typings.back().ticket, 0u);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), -1);

  // A skipped result of the turn prefill asks for another try.
  rig.brain->finish_typing(rig.brain->typings.back().ticket, true);
  // A skipped finish schedules the retry from the next tick's time, so 350 gives 450.
  conversation->tick(350);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), 450);
}

// With prefillDeferred, nothing is typed at turn_open. Only a prefill_ready carrying the same
// turnId sets the retry time, which is the event's own time (160), and the typing is sent by the
// next tick at or after it.
TEST_F(VoiceTurns, DeferredPrefillWaitsForPrefillReady) {
  start();
  voice({{"type", "turn_open"}, {"turnId", "t1"}, {"prefillDeferred", true}}, 100);
  EXPECT_TRUE(rig.brain->typings.empty());
  voice({{"type", "prefill_ready"}, {"turnId", "other"}}, 150);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), -1) << "another turn's release does nothing";
  voice({{"type", "prefill_ready"}, {"turnId", "t1"}, {"frames", 12}, {"waitMs", 40}}, 160);
  EXPECT_EQ(Access::prefill_retry_at(*conversation), 160);
  EXPECT_TRUE(rig.brain->typings.empty()) << "the tick submits it";
  conversation->tick(160);
  EXPECT_EQ(rig.brain->typings.size(), 1u);
}

// After t1 is answered and t2 barges in, a drop of the barge-in turn t2 for empty_asr or
// hallucination_filtered sends t1's words to the brain again as a voice_revision. A drop of
// another turn (t3) or a drop for too_short does not. Every case clears barge_in_turn.
TEST_F(VoiceTurns, EmptyBargeInAnswersTheInterruptedWordsAgain) {
  struct Case {
    const char* drop_turn;
    const char* reason;
    bool answered_again;
  };
  const Case cases[] = {
      {"t2", "empty_asr", true},
      {"t2", "hallucination_filtered", true},
      {"t3", "empty_asr", false},
      {"t2", "too_short", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drop_turn) + " " + c.reason);
    // Each case gets a fresh rig and conversation; the conversation is reset at the end of each
    // case, before the next case replaces the rig.
    rig = test::ConversationRig();
    start();
    voice({{"type", "turn_close"}, {"turnId", "t1"}}, 100);
    voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", "tell me about the ball"}}, 110);
    ASSERT_EQ(chats(), 1u);
    voice({{"type", "turn_open"}, {"turnId", "t2"}}, 200);
    voice({{"type", "barge_in"}, {"turnId", "t2"}}, 210);
    ASSERT_TRUE(Access::barge_in_turn(*conversation)) << "heard below a quarter";
    rig.brain->wait_streamed();
    voice({{"type", "turn_drop"}, {"turnId", c.drop_turn}, {"reason", c.reason}}, 300);
    EXPECT_FALSE(Access::barge_in_turn(*conversation));
    ASSERT_EQ(chats(), c.answered_again ? 2u : 1u);
    if (c.answered_again) {
      EXPECT_NE(rig.brain->chats()[1].line.find("tell me about the ball"), std::string::npos);
      bool revision = false;
      for (const nlohmann::json& message : rig.messages()) {
        revision = revision || (message["type"] == "assistant_start" && message["source"] == "voice_revision");
      }
      EXPECT_TRUE(revision);
    }
    conversation.reset();
  }
}

// A greeting queued at greeting_time is set aside by turn_open at 105000. A drop at 110000
// requeues it only if it is at most 60 s older than the drop (110000 − 60000 = 50000, so 50000
// passes and 49999 does not). A turn that was answered discards it, even when a later turn is
// dropped.
TEST_F(VoiceTurns, GameReturnGreetingSetAsideByAnOpeningTurn) {
  struct Case {
    double greeting_time;
    bool dropped;  // else answered
    bool queued_again;
  };
  const Case cases[] = {
      {50000, true, true},    // 60 s back exactly at the drop
      {49999, true, false},   // older than 60 s
      {100000, false, false}, // the turn was answered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting_time);
    rig = test::ConversationRig();
    start();
    Access::queue_greeting(*conversation, c.greeting_time);
    voice({{"type", "turn_open"}, {"turnId", "t1"}}, 105000);
    EXPECT_FALSE(Access::queued_greeting_earliest(*conversation));
    EXPECT_TRUE(Access::greeting_set_aside(*conversation));
    if (c.dropped) {
      voice({{"type", "turn_drop"}, {"turnId", "t1"}, {"reason", "empty_asr"}}, 110000);
    } else {
      voice({{"type", "turn_close"}, {"turnId", "t1"}}, 106000);
      voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", "hello"}}, 106100);
      voice({{"type", "turn_open"}, {"turnId", "t2"}}, 107000);
      voice({{"type", "turn_drop"}, {"turnId", "t2"}, {"reason", "empty_asr"}}, 108000);
    }
    // The requeued greeting's earliest time is 110250, 250 ms after the drop at 110000.
    EXPECT_EQ(Access::queued_greeting_earliest(*conversation),
              c.queued_again ? std::optional<double>(110250) : std::nullopt);
    EXPECT_FALSE(Access::greeting_set_aside(*conversation));
    conversation.reset();
  }
}

// With jar mode off, only the first source "voice" transcript yields rite_heard with its own text.
// The voice_revision and typed messages for t1 add no message, no chat and no prepared turn.
TEST_F(VoiceTurns, ClosedTranscriptOutsideTheJarIsOnlyTheRite) {
  start(false);
  voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", "come forth"}}, 100);
  voice({{"type", "user_message"}, {"source", "voice_revision"}, {"turnId", "t1"}, {"text", "come forth now"}}, 110);
  voice({{"type", "user_message"}, {"source", "typed"}, {"turnId", "t1"}, {"text", "ignored"}}, 120);
  EXPECT_EQ(rig.types(), (Types{"rite_heard"}));
  EXPECT_EQ(rig.first("rite_heard")["text"], "come forth");
  EXPECT_EQ(chats(), 0u);
  EXPECT_FALSE(Access::has_prepared_turn(*conversation, "t1"));
}

// Each transcript of only dots, ellipses, dashes, question or exclamation marks, spaces, or
// nothing counts as its own silent turn, even with the same turnId, so four calls give 4 and none
// reaches the brain.
TEST_F(VoiceTurns, TranscriptOfMarksAloneIsASilentTurn) {
  start();
  for (const char* text : {"...", "?", " \xE2\x80\xA6 - !", ""}) {
    voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", text}}, 100);
  }
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(Access::silent_turns(*conversation), 4u);
  EXPECT_FALSE(Access::has_pending_turn(*conversation));
}

// Keys keyA through the 33rd letter from A, with flags alternating true and false. The store holds
// 32, so only the oldest key is evicted, and remembering keyB again neither adds an entry nor
// evicts keyC.
TEST_F(VoiceTurns, RememberedEventKeysKeepTheNewest32) {
  start();
  for (int i = 0; i < 33; ++i) conversation->remember_event_key(u"key" + std::u16string(1, char16_t(u'A' + i)), i % 2 == 0);
  EXPECT_FALSE(Access::has_event_key(*conversation, u"keyA")) << "the 33rd key evicts the first";
  EXPECT_TRUE(Access::has_event_key(*conversation, u"keyB"));
  conversation->remember_event_key(u"keyB", true);  // an existing key only changes its flag
  EXPECT_TRUE(Access::has_event_key(*conversation, u"keyC"));
}

// turn_silent counts a silent turn and sets the clock to 500. The later sound_observed events,
// including one whose event is not an object, leave both unchanged and throw nothing.
TEST_F(VoiceTurns, SoundObservedDoesNotMoveTheClock) {
  start();
  voice({{"type", "turn_silent"}, {"waitMs", 10}}, 500);
  voice({{"type", "sound_observed"}, {"event", {{"id", "s1"}, {"kind", "sound.clap"}}}}, 9000);
  voice({{"type", "sound_observed"}, {"event", "not an object"}}, 9100);
  EXPECT_EQ(Access::silent_turns(*conversation), 1u);
  EXPECT_EQ(Access::clock(*conversation), 500);
}

// Wrongly typed fields are ignored without changing the typing count. Invalid UTF-8, nesting 200
// arrays deep and truncated JSON throw without touching the armed prefill, and a null transcript
// text counts as a silent turn.
TEST_F(VoiceTurns, HostileEvents) {
  start();
  voice({{"type", "turn_open"}, {"turnId", "t1"}}, 100);
  const std::size_t typings = rig.brain->typings.size();
  // Values of another type read as missing, never converted.
  voice({{"type", "partial"}, {"turnId", "t1"}, {"text", {{"nested", "x"}}}}, 110);
  voice({{"type", "partial"}, {"turnId", 7}, {"text", 42}}, 120);
  EXPECT_EQ(rig.brain->typings.size(), typings);

  // Invalid UTF-8 fails the event before it changes the turn's prefill.
  EXPECT_THROW(conversation->on_voice_message("{\"type\":\"partial\",\"turnId\":\"t1\",\"text\":\"bad \xC3\"}", 140),
               std::exception);
  EXPECT_EQ(rig.brain->typings.size(), typings);
  EXPECT_TRUE(Access::prefill_armed(*conversation));

  // Deep nesting and broken text are refused by the reader.
  const std::string deep = "{\"type\":\"partial\",\"text\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_THROW(conversation->on_voice_message(deep, 150), std::exception);
  EXPECT_THROW(conversation->on_voice_message("{\"type\":\"partial\"", 150), std::exception);
  EXPECT_EQ(rig.brain->typings.size(), typings);

  voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", nullptr}}, 160);
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(Access::silent_turns(*conversation), 1u) << "a missing text is nothing said";
}

}  // namespace
}  // namespace pimlet
