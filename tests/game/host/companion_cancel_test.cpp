/*
 * Tests how the companion runtime starts replies and cuts them off. The focus is cancel_reply,
 * which decides from its reason and from what is in progress which page messages to send and what
 * state to clear. Most cases build a probe from CompanionRuntimeRig and set its active reply,
 * speaking record and playing flag by hand before calling cancel. They then check rig.sent, the
 * generation counter and side effects on the conversation's game speech, the social tracker and
 * victory_owed. The last test wires a real ResponseBrain over FakeBrainRuntime so that a running
 * chat can actually be cancelled.
 */
#include "game/host/companion_runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/facade/llama_response.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/fake_brain_runtime.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::ConversationTestAccess;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// A reply carrying only a request id, so that every other field keeps its default.
CompanionRuntime::Active reply_of(std::string request_id) {
  CompanionRuntime::Active reply;
  reply.request_id = std::move(request_id);
  return reply;
}

// begin_reply opens a game speech stream and stores its serial in the active reply. It sends the
// start message extended with requestId, audioSerial and audioBinary.
TEST(CompanionReplies, BeginReplyOpensTheSpeechAndCompletesTheStart) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->begin_reply(reply_of("game:1"), {{"type", "assistant_start"}, {"source", "voice"}}, 2000);
  ASSERT_TRUE(runtime->active.has_value());
  const std::uint64_t serial = ConversationTestAccess::game_serial(*rig.conversation);
  EXPECT_TRUE(ConversationTestAccess::game_speech_active(*rig.conversation));
  EXPECT_EQ(runtime->active->speech_serial, serial);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], (Json{{"type", "assistant_start"},
                               {"source", "voice"},
                               {"requestId", "game:1"},
                               {"audioSerial", serial},
                               {"audioBinary", true}}));
  // The serial must be sent as an unsigned JSON number.
  EXPECT_TRUE(rig.sent[0]["audioSerial"].is_number_unsigned());

  // A second reply takes the place of the first, on a new stream.
  runtime->begin_reply(reply_of("game:2"), {{"type", "assistant_start"}}, 2100);
  EXPECT_EQ(runtime->active->request_id, "game:2");
  // The replacing reply gets the next serial, serial + 1, instead of reusing the first stream.
  EXPECT_EQ(runtime->active->speech_serial, serial + 1);
}

// A held speech with serial 5 is started and finished first. Only a reply of kind "jar_departure"
// takes over serial 5; any other kind, or none, opens a new stream.
TEST(CompanionReplies, OnlyTheDepartureLineReleasesTheHeldSpeech) {
  struct Case {
    std::optional<std::string> kind;
    bool released;
  };
  for (const Case& c : {Case{"jar_departure", true}, Case{"wyrm_victory", false}, Case{std::nullopt, false}}) {
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    ConversationTestAccess::start_game_speech(*rig.conversation, 5, true);
    ConversationTestAccess::finish_held_speech(*rig.conversation, 4000);
    CompanionRuntime::Active reply = reply_of("game:1");
    reply.reply_kind = c.kind;
    runtime->begin_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    EXPECT_EQ(runtime->active->speech_serial == 5, c.released) << c.kind.value_or("none");
  }
}

// The situations in which the companion's words may not be cut off by the player.
enum class Guard { dying_reply, protected_reply, dying_speech, protected_speech };

// Sets up one of the protected situations and marks audio as playing, so a cancel has something to
// cut.
void guard(CompanionRuntimeProbe& runtime, Guard kind) {
  switch (kind) {
    case Guard::dying_reply:
      runtime.active.emplace(reply_of("game:7"));
      runtime.active->dying_words = true;
      break;
    case Guard::protected_reply:
      runtime.active.emplace(reply_of("game:7"));
      runtime.active->protect = true;
      break;
    case Guard::dying_speech:
      runtime.speaking.emplace();
      runtime.speaking->reason = "dying words";
      break;
    case Guard::protected_speech:
      runtime.speaking.emplace();
      runtime.speaking->protect = true;
      break;
  }
  runtime.playing = true;
}

// For "barge-in", "human speech" and "app", protected words survive: nothing is sent, generation
// stays 0 and playback continues. The clock still moves to 5000. "superseded" and "speech stop"
// override the protection and clear everything.
TEST(CompanionCancel, PlayerSpeechDoesNotCutProtectedWords) {
  for (Guard kind : {Guard::dying_reply, Guard::protected_reply, Guard::dying_speech, Guard::protected_speech}) {
    for (const char* reason : {"barge-in", "human speech", "app"}) {
      CompanionRuntimeRig rig;
      // The rig starts the clock at 1000, so the clock check at 5000 shows that cancel_reply
      // records its time even when it cuts nothing.
      auto runtime = rig.build(CompanionRuntimeRig::options(), 1000);
      guard(*runtime, kind);
      runtime->cancel_reply(reason, 5000);
      EXPECT_TRUE(rig.sent.empty()) << reason;
      EXPECT_EQ(runtime->generation, 0u) << reason;
      EXPECT_TRUE(runtime->playing) << reason;
      EXPECT_TRUE(runtime->active.has_value() || runtime->speaking.has_value()) << reason;
      EXPECT_EQ(runtime->clock, 5000) << reason;
    }
    for (const char* reason : {"superseded", "speech stop"}) {
      CompanionRuntimeRig rig;
      auto runtime = rig.build(CompanionRuntimeRig::options());
      guard(*runtime, kind);
      const bool had_reply = runtime->active.has_value();
      runtime->cancel_reply(reason, 5000);
      EXPECT_EQ(rig.types(), (Strings{"assistant_speaking", "assistant_abort", "playback_stop"})) << reason;
      // The abort message carries requestId only when a reply was active, not for a speaking
      // record alone.
      EXPECT_EQ(rig.sent[1].contains("requestId"), had_reply) << reason;
      EXPECT_FALSE(runtime->active || runtime->speaking || runtime->playing) << reason;
      EXPECT_EQ(runtime->generation, 1u) << reason;
    }
  }
}

// Every cancel reports that the assistant stopped speaking. Abort and playback_stop follow only
// when a reply or audio was in progress, and the abort carries requestId only for a reply.
TEST(CompanionCancel, MessagesByWhatWasInProgress) {
  struct Case {
    const char* what;
    bool reply;
    bool playing;
    std::vector<Json> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, {{{"type", "assistant_speaking"}, {"active", false}}}},
      {"audio without a reply",
       false,
       true,
       {{{"type", "assistant_speaking"}, {"active", false}},
        {{"type", "assistant_abort"}, {"reason", "client"}},
        {{"type", "playback_stop"}, {"reason", "client"}}}},
      {"a reply",
       true,
       false,
       {{{"type", "assistant_speaking"}, {"active", false}},
        {{"type", "assistant_abort"}, {"reason", "client"}, {"requestId", "game:3"}},
        {{"type", "playback_stop"}, {"reason", "client"}}}},
  };
  for (const Case& c : cases) {
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    if (c.reply) runtime->begin_reply(reply_of("game:3"), {{"type", "assistant_start"}}, 1500);
    runtime->playing = c.playing;
    rig.sent.clear();
    runtime->cancel_reply("client", 2000);
    EXPECT_EQ(rig.sent, c.expected) << c.what;
    EXPECT_FALSE(runtime->playing) << c.what;
    EXPECT_FALSE(runtime->active.has_value()) << c.what;
    EXPECT_FALSE(ConversationTestAccess::game_speech_active(*rig.conversation)) << c.what;
    // generation goes from 0 to 1 on each unprotected cancel, even when nothing was in progress.
    EXPECT_EQ(runtime->generation, 1u) << c.what;
  }
}

// A "game hidden" cancel also ends the prefill and clears the turn's prefilling flag. It drops the
// pending arrival, the speaking record, the game speech and the retry id.
TEST(CompanionCancel, EndsThePrefillTheArrivalAndTheRetry) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->prefilling = true;
  runtime->prefill.emplace();
  runtime->prefill->turn = turn;
  runtime->arrival.emplace();
  runtime->arrival->pending = true;
  runtime->arrival->ticket = 9;
  ConversationTestAccess::start_game_speech(*rig.conversation, 4, true);
  runtime->retry_request_id = "game:4";
  runtime->speaking.emplace();
  runtime->cancel_reply("game hidden", 3000);
  EXPECT_FALSE(turn->prefilling);
  EXPECT_FALSE(runtime->prefill || runtime->arrival || runtime->speaking);
  EXPECT_FALSE(ConversationTestAccess::game_speech_active(*rig.conversation));
  EXPECT_EQ(runtime->retry_request_id, "");
  // Nothing was playing and no reply was active, so only the speaking message is sent.
  EXPECT_EQ(rig.types(), Strings{"assistant_speaking"});
}

// A cut "wyrm_victory" line becomes owed again, whether it was the active reply or the speaking
// record. It is not owed after a betrayal, when the companion is dead, or for another kind.
TEST(CompanionCancel, CutVictoryLineIsOwedAgain) {
  struct Case {
    const char* what;
    bool reply;  // the line is the reply in progress, else the still-speaking one
    std::string kind;
    bool betrayed;
    bool dead;
    bool owed;
  };
  const std::vector<Case> cases = {
      {"reply in progress", true, "wyrm_victory", false, false, true},
      {"still speaking", false, "wyrm_victory", false, false, true},
      {"betrayed", true, "wyrm_victory", true, false, false},
      {"companion dead", false, "wyrm_victory", false, true, false},
      {"another moment", true, "enemy_defeated", false, false, false},
  };
  for (const Case& c : cases) {
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->betrayed = c.betrayed;
    runtime->companion_dead = c.dead;
    if (c.reply) {
      runtime->active.emplace(reply_of("game:5"));
      runtime->active->reply_kind = c.kind;
    } else {
      runtime->speaking.emplace();
      runtime->speaking->reason = c.kind;
    }
    runtime->playing = true;
    runtime->cancel_reply("barge-in", 3000);
    EXPECT_EQ(runtime->victory_owed, c.owed) << c.what;
  }
}

// A "social_opening" cut by "barge-in" or "human speech" while playing is recorded as the asked
// question, stamped with the cancel time. It is not recorded when nothing was playing, for another
// kind, or for another reason.
TEST(CompanionCancel, InterruptedSocialOpeningBecomesTheOpenQuestion) {
  struct Case {
    const char* what;
    std::string reason;
    bool playing;
    std::string kind;
    bool on_reply;  // the moment rides on the reply in progress, else on the still-speaking reply
    bool asked;
  };
  const std::vector<Case> cases = {
      {"barge-in on the reply", "barge-in", true, "social_opening", true, true},
      {"human speech on the spoken reply", "human speech", true, "social_opening", false, true},
      {"not playing", "barge-in", false, "social_opening", true, false},
      {"a memory callback", "barge-in", true, "memory_callback", true, false},
      {"another reason", "superseded", true, "social_opening", true, false},
  };
  for (const Case& c : cases) {
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options(), 1000);
    game::SocialMoment moment;
    moment.kind = c.kind;
    moment.id = "weather";
    moment.text = u"Do you like rain?";
    if (c.on_reply) {
      runtime->active.emplace(reply_of("game:6"));
      runtime->active->social_moment = moment;
    } else {
      runtime->speaking.emplace();
      runtime->speaking->social_moment = moment;
    }
    runtime->playing = c.playing;
    runtime->cancel_reply(c.reason, 4000);
    ASSERT_EQ(runtime->social->asked_question().has_value(), c.asked) << c.what;
    if (c.asked) {
      EXPECT_EQ(runtime->social->asked_question()->asked_at, 4000) << c.what;
    }
  }

  // The app page losing its audio forgets the question.
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  game::SocialMoment moment;
  moment.kind = "social_opening";
  runtime->social->mark_social_opening(moment, 1000);
  runtime->cancel_reply("app audio disconnected", 2000);
  EXPECT_FALSE(runtime->social->asked_question().has_value());
}

// cancel_text clears the turn only when its id matches, or when no id is given. A mismatched id
// leaves the turn but still records the time.
TEST(CompanionCancel, CancelTextClearsOnlyItsOwnTurn) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  auto current = std::make_shared<GameRuntime::Turn>();
  current->turn_id = "v3";
  runtime->turn = current;
  runtime->cancel_text(std::string("v2"), 2000);
  EXPECT_EQ(runtime->turn_id(), "v3");
  EXPECT_EQ(runtime->clock, 2000);
  runtime->cancel_text(std::string("v3"), 2000);
  EXPECT_EQ(runtime->turn, nullptr);
  runtime->turn = current;
  runtime->cancel_text(std::nullopt, 2000);
  EXPECT_EQ(runtime->turn, nullptr);
}

// Without a batch nothing is sent. With one, the batch is dropped and the cancel message reports
// revision_generation + 1, so 3 becomes 4.
TEST(CompanionCancel, WithdrawnBatchIsReportedOnce) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->cancel_action_batch("new action");
  EXPECT_TRUE(rig.sent.empty());

  runtime->action_batch.emplace();
  runtime->action_batch->action_turn_id = "v4";
  runtime->action_batch->revision_generation = 3;
  runtime->cancel_action_batch("new action");
  EXPECT_FALSE(runtime->action_batch.has_value());
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0], (Json{{"type", "companion_actions_cancel"},
                               {"actionTurnId", "v4"},
                               {"beforeRevisionGeneration", 4},
                               {"reason", "new action"}}));

  // The largest revision does not wrap around to 0.
  runtime->action_batch.emplace();
  runtime->action_batch->revision_generation = 4294967295u;
  runtime->cancel_action_batch("new action");
  // 4294967295 + 1 is reported as 4294967296, so the increment is done in a type wider than 32
  // bits.
  EXPECT_EQ(rig.sent.back()["beforeRevisionGeneration"], 4294967296);
}

// The brain's chat of the cancelled reply stops: through the real brain handle, on its worker.
TEST(CompanionCancel, CancelsTheRunningChatOfTheReply) {
  // The brain factory hands the fake runtime to a real Response and captures the handle, so the
  // test can start a chat that the runtime's cancel reaches.
  auto fake_runtime = std::make_unique<test::FakeBrainRuntime>();
  test::FakeBrainRuntime* fake = fake_runtime.get();
  test::ConversationRig conversation_rig;
  Conversation::Engines engines;
  ResponseBrain* handle = nullptr;
  engines.brain = [&](const Conversation::Config&) {
    auto made = std::make_unique<ResponseBrain>(std::make_unique<brain::Response>(std::move(fake_runtime)));
    handle = made.get();
    return made;
  };
  engines.speech = [](const Conversation::Config&) {
    return std::make_unique<test::FakeSpeech>(test::FakeSpeech::Script{});
  };
  engines.limits.install_wait_ms = 60000;
  auto conversation = std::make_unique<Conversation>(conversation_rig.config, std::move(engines));

  GameRuntime::Deps deps;
  deps.conversation = conversation.get();
  auto runtime = std::make_unique<CompanionRuntimeProbe>(std::move(deps), CompanionRuntimeRig::options(), 1000);

  // hold makes the fake keep the chat running, and wait_held returns once it is held. This ensures
  // the chat is still in progress when cancels arrive.
  fake->hold();
  brain::ChatRequest chat;
  chat.line = "game";
  const std::uint64_t ticket = handle->response().chat(chat, nullptr);
  ASSERT_NE(ticket, 0u);
  fake->wait_held();

  // Another reply's ticket, or none, leaves the running chat alone.
  for (std::uint64_t other : {std::uint64_t{0}, ticket + 1}) {
    runtime->active.emplace(reply_of("game:1"));
    runtime->active->ticket = other;
    runtime->cancel_reply("superseded", 2000);
  }
  // Neither ticket 0 nor ticket + 1 cancels the held chat.
  EXPECT_EQ(fake->chat_cancels(), 0);

  runtime->active.emplace(reply_of("game:2"));
  runtime->active->ticket = ticket;
  runtime->cancel_reply("superseded", 2100);
  EXPECT_EQ(fake->chat_cancels(), 1);
  // The chat is released before teardown. The runtime is reset before the conversation because its
  // deps keep a raw pointer to that conversation.
  fake->release();
  runtime.reset();
  conversation.reset();
}

}  // namespace
}  // namespace pimlet
