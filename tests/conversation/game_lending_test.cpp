/*
 * Tests how a conversation lends its brain and speech to a game and then takes them back. Each
 * test builds a Conversation on a ConversationRig of scripted brain and speech doubles, reaches
 * private state through ConversationTestAccess, and reads the messages the rig recorded.
 * suspend_for_game hands over the dialogue and drops jar work in flight. begin_game_speech,
 * game_speech_segment and stop_game_speech drive numbered speech streams. restore_after_game,
 * followed by tick calls, rebuilds the jar prefill, which either succeeds, fails at once or times
 * out.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;

// Game speech streams use their serial plus this offset as the reply id, as the speech tests
// check.
constexpr std::uint64_t kGameIds = 2000000;

// Collects the recorded messages whose type field equals the given type; a message without a type
// counts as the empty string.
std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

// Speech options with only the mood set, so a test can check that a segment's style reaches the
// speech double.
pocket::Policy::Options style(const char* mood) {
  pocket::Policy::Options options;
  options.mood = mood;
  return options;
}

TEST(GameLending, DialoguePersonalityAndEmotions) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  // With no dialogue the handover is an empty array; afterwards it lists each turn as role and
  // text converted to UTF-8.
  EXPECT_EQ(conversation->suspend_for_game(100), nlohmann::json::array());
  Access::add_dialogue(*conversation, u"human", u"Caf\u00e9?");
  Access::add_dialogue(*conversation, u"dog", u"No.");
  EXPECT_EQ(conversation->suspend_for_game(200),
            nlohmann::json::parse(R"([{"role":"human","text":"Café?"},{"role":"dog","text":"No."}])"));

  // Emotion state starts unset, giving an empty object. Once set, all nine levels are reported,
  // and untouched ones keep their defaults, such as trust at 0.08.
  EXPECT_EQ(conversation->emotions_json(), nlohmann::json::object()) << "emotions disabled";
  Access::emotions(*conversation) = EmotionState{};
  Access::emotions(*conversation)->awe = 0.5;
  const nlohmann::json levels = conversation->emotions_json();
  EXPECT_EQ(levels.size(), 9u);
  EXPECT_EQ(levels["awe"], 0.5);
  EXPECT_EQ(levels["trust"], 0.08);

  Access::personality(*conversation).block_text = u"He likes snow \u2744.";
  EXPECT_EQ(conversation->personality_text(), "He likes snow \u2744.");
}

TEST(GameLending, SuspendStopsTheReplyAndItsPlayback) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  rig.brain_script.pieces = {"<warmly> Hello there, a long reply."};
  auto conversation = rig.build();
  rig.attach(*conversation);
  Access::jar_mode(*conversation) = true;
  conversation->accept_human_turn(u"hello", 0, "text", 100);
  ASSERT_TRUE(Access::has_active_reply(*conversation));
  rig.brain->wait_streamed();
  Access::set_candidate(*conversation, "native:1", 50);
  Access::voice_turn_open(*conversation) = true;
  // Cleared so the checks below see only what the suspend sent.
  rig.sent.clear();

  // Suspending mid-reply aborts the reply and stops playback, both with reason socket_closed. It
  // also clears the continuation and the open voice turn, and pauses pictures.
  conversation->suspend_for_game(200);
  EXPECT_FALSE(Access::has_active_reply(*conversation));
  const nlohmann::json abort = of_type(rig, "assistant_abort").at(0);
  EXPECT_EQ(abort["reason"], "socket_closed");
  EXPECT_EQ(of_type(rig, "playback_stop").at(0)["reason"], "socket_closed");
  EXPECT_TRUE(Access::jar_suspended(*conversation));
  EXPECT_FALSE(Access::continuation(*conversation).has_value());
  EXPECT_FALSE(Access::voice_turn_open(*conversation));
  EXPECT_TRUE(Access::pictures_paused(*conversation));
}

// Work the jar had in flight when the game took the brain: a warm-up prefill, a picture pass and a
// return greeting. The game gets the warm-up's result, so the jar must not keep waiting for it.
TEST(GameLending, SuspendForgetsTheJarsWorkInFlight) {
  test::ConversationTempDir folder;
  test::ConversationRig rig;
  auto conversation = rig.build_inspecting(folder.path() / "data");
  ASSERT_TRUE(Access::inspected_picture(*conversation).has_value());
  Access::set_clock(*conversation, 1200);
  conversation->set_state_block("mood=happy", false);
  ASSERT_TRUE(conversation->warm_up_prefill());
  const std::uint64_t warm_ticket = Access::warm_up_ticket(*conversation);
  ASSERT_NE(warm_ticket, 0u);
  Access::queue_greeting(*conversation, 5000);

  conversation->suspend_for_game(2000);
  // The suspend at 2000 interrupts the picture pass once and drops the greeting queued for 5000.
  // It forgets the warm-up by zeroing its ticket and setting its due time to -1.
  EXPECT_EQ(rig.brain->background_interrupts(), 1) << "the picture pass is interrupted";
  EXPECT_EQ(Access::queued_greeting(*conversation), nullptr);
  EXPECT_EQ(Access::warm_up_ticket(*conversation), 0u);
  EXPECT_EQ(Access::warm_up_due(*conversation), -1);

  std::vector<std::uint64_t> game_typings;
  Conversation::GameBrainHooks hooks;
  hooks.typing = [&](const brain::Typing& typing) { game_typings.push_back(typing.ticket); };
  hooks.chat = [](const brain::Result&) {};
  conversation->install_game_hooks(std::move(hooks));
  // The warm-up typing finishes only after the suspend, so on the next tick its result goes to the
  // game's typing hook.
  rig.brain->finish_typing(warm_ticket);
  conversation->tick(2100);
  EXPECT_EQ(game_typings, std::vector<std::uint64_t>{warm_ticket});

  conversation->restore_after_game(3000);
  ASSERT_TRUE(conversation->restore_in_progress());
  rig.brain->finish_typing(rig.brain->typings.back().ticket);
  conversation->tick(3100);
  ASSERT_FALSE(conversation->restore_in_progress());
  const std::size_t before = rig.brain->typings.size();
  // Once the restore is done, a new state block schedules a warm-up again, and a tick at its due
  // time submits one soft typing.
  conversation->set_state_block("mood=sleepy", false);
  const double due = Access::warm_up_due(*conversation);
  ASSERT_GE(due, 0);
  conversation->tick(due);
  ASSERT_EQ(rig.brain->typings.size(), before + 1) << "the jar warms up again after the visit";
  EXPECT_TRUE(rig.brain->typings.back().soft);
}

TEST(GameLending, SpeechStreams) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.speech->fed.clear();  // the warm-up's line
  rig.speech->styles.clear();
  const std::uint64_t first = conversation->begin_game_speech(100, false);
  const std::uint64_t second = conversation->begin_game_speech(200, false);
  // Serials rise by one per stream, and each begin first stops the playing stream. Two begins
  // therefore feed started, stop_playing, started, each with serial plus kGameIds as reply id.
  EXPECT_EQ(second, first + 1);
  const auto& fed = rig.speech->fed;
  ASSERT_EQ(fed.size(), 3u);
  EXPECT_EQ(fed[0].kind, ResponseItem::started);
  EXPECT_EQ(fed[0].reply_id, first + kGameIds);
  EXPECT_EQ(fed[1].kind, ResponseItem::stop_playing);
  EXPECT_EQ(fed[1].reply_id, first + kGameIds);
  EXPECT_EQ(fed[2].kind, ResponseItem::started);
  EXPECT_EQ(fed[2].reply_id, first + kGameIds + 1);

  // The segment is fed as speech on the current stream, and its mood becomes the recorded style.
  conversation->game_speech_segment(0, u"Over here!", style("happy"));
  EXPECT_EQ(fed.back().kind, ResponseItem::speech);
  EXPECT_EQ(fed.back().text, u"Over here!");
  EXPECT_EQ(rig.speech->styles.back(), "happy");

  // A release with nothing held starts a new stream.
  EXPECT_EQ(conversation->begin_game_speech(300, true), second + 1);
  EXPECT_EQ(fed.back().kind, ResponseItem::started);

  // Stopping feeds stop_playing and leaves no active stream, so later segments are dropped.
  conversation->stop_game_speech();
  EXPECT_EQ(fed.back().kind, ResponseItem::stop_playing);
  EXPECT_FALSE(Access::game_speech_active(*conversation));
  const std::size_t count = fed.size();
  conversation->game_speech_segment(1, u"ignored", style("happy"));
  EXPECT_EQ(fed.size(), count) << "no stream, nothing fed";
}

TEST(GameLending, HeldLineIsReleasedWithoutSpeakingItAgain) {
  test::ConversationRig rig;
  // With audio samples scripted, the six drains below leave three chunks of the held line.
  rig.speech_script.samples = 4000;
  auto conversation = rig.build();
  rig.attach(*conversation);
  const std::uint64_t serial = conversation->begin_game_speech(100, false);
  conversation->hold_game_speech(u"Ready when you are.");
  conversation->game_speech_segment(0, u"Ready when you are.", style("neutral"));
  for (int i = 0; i < 6; ++i) Access::drain(*conversation, 150);
  ASSERT_EQ(Access::held_chunks(*conversation), 3u);
  EXPECT_TRUE(Access::held_speech_holding(*conversation));

  const std::size_t fed = rig.speech->fed.size();
  // A release with a line held returns the stream that spoke it instead of starting a new one.
  EXPECT_EQ(conversation->begin_game_speech(200, true), serial);
  EXPECT_EQ(rig.speech->fed.size(), fed) << "the release feeds nothing";
  // Segment 0 repeats the held text, which the held audio already carries. Only segment 1 is fed,
  // with index 1 under the same reply id.
  conversation->game_speech_segment(0, u"Ready when you are.", style("neutral"));
  EXPECT_EQ(rig.speech->fed.size(), fed) << "the held audio already carries the line";
  conversation->game_speech_segment(1, u"Go!", style("neutral"));
  ASSERT_EQ(rig.speech->fed.size(), fed + 1);
  EXPECT_EQ(rig.speech->fed.back().index, 1u);
  EXPECT_EQ(rig.speech->fed.back().reply_id, serial + kGameIds);
}

// Without a model nothing can be restored; without a jar world (a game that began before the jar page
// ever sent one) there is nothing to restore, and the jar takes its brain back at once.
TEST(GameLending, RestoreWithoutAModelFailsAtOnceAndWithoutAWorldEndsAtOnce) {
  // Each case sets whether the model is loaded and what jar world is saved. Only a missing model
  // reports an assistant error, and in every case the restore ends at once with no typing.
  const struct {
    const char* name;
    bool loaded;
    const char16_t* world;
    bool failed;
  } cases[] = {
      {"no model", false, u"mood=calm", true},
      {"no model and no world", false, u"", true},
      {"no world", true, u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ConversationRig rig;
    rig.speech_script.silent = true;
    auto conversation = rig.build();
    rig.attach(*conversation);
    rig.brain->script().loaded = c.loaded;
    Access::jar_state(*conversation) = c.world;
    conversation->suspend_for_game(100);
    // Cleared so any assistant_error counted below comes from the restore alone.
    rig.sent.clear();
    conversation->restore_after_game(1000);
    EXPECT_EQ(of_type(rig, "assistant_error").size(), c.failed ? 1u : 0u);
    if (c.failed) EXPECT_EQ(of_type(rig, "assistant_error").at(0)["message"], "Jar world is unavailable");
    EXPECT_FALSE(conversation->restore_in_progress());
    EXPECT_EQ(conversation->restore_failed(), c.failed);
    EXPECT_TRUE(rig.brain->typings.empty());
    EXPECT_FALSE(Access::jar_suspended(*conversation));
    EXPECT_FALSE(Access::pictures_paused(*conversation));
    // The picture tick lands 100 after the restore call at 1000.
    EXPECT_EQ(Access::picture_tick(*conversation), 1100);
  }
}

TEST(GameLending, RestoreTimesOutAfterThirtySeconds) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  // The double refuses the first typing, which sends the restore down its retry path.
  rig.brain_script.refuse_typings = 1;
  auto conversation = rig.build();
  rig.attach(*conversation);
  Access::jar_state(*conversation) = u"mood=calm";
  Access::jar_mode(*conversation) = true;
  conversation->restore_after_game(1000);
  ASSERT_TRUE(conversation->restore_in_progress());
  // After the refusal, the next deadline is 100 after the restore call at 1000.
  EXPECT_EQ(conversation->next_deadline(1000), 1100) << "the refused prefill is retried";
  conversation->tick(1100);
  auto typed = rig.brain->typings;
  ASSERT_EQ(typed.size(), 2u);
  // In jar mode the world travels in the typing's context record, not in its text.
  EXPECT_EQ(typed[1].text, "HUMAN\n") << "the context record carries the prompt";
  ASSERT_TRUE(typed[1].context.has_value());
  EXPECT_NE(typed[1].context->words.find("mood=calm"), std::string::npos);
  EXPECT_FALSE(typed[1].soft) << "the restore is firm";

  rig.sent.clear();
  // The limit is 30000 after the restore call at 1000. A tick exactly at 31000 keeps the restore
  // running; one just past ends it with a brain_prefill failure stamped with that tick's time.
  conversation->tick(31000);
  EXPECT_TRUE(conversation->restore_in_progress());
  conversation->tick(31000.001);
  EXPECT_FALSE(conversation->restore_in_progress());
  EXPECT_EQ(of_type(rig, "brain_prefill").at(0), (nlohmann::json{{"type", "brain_prefill"},
                                                                 {"restored", false},
                                                                 {"error", "Jar response cache restoration timed out"},
                                                                 {"at", 31000.001}}));
}

TEST(GameLending, RestoreEndsWithItsTypingResult) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.attach(*conversation);
  Access::jar_state(*conversation) = u"mood=calm";
  conversation->restore_after_game(1000);
  const auto typed = rig.brain->typings;
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_NE(typed[0].text.find("mood=calm"), std::string::npos) << "out of the jar mode the prompt goes as text";
  EXPECT_TRUE(typed[0].text.ends_with("HUMAN\n"));

  brain::Typing skipped;
  skipped.ticket = typed[0].ticket;
  skipped.typing.skipped = true;
  // A skipped typing does not end the restore: the tick at 1500 keeps it running and the one at
  // 1600 submits it again.
  rig.brain->answer_typing(skipped);
  conversation->tick(1500);
  EXPECT_TRUE(conversation->restore_in_progress());
  conversation->tick(1600);
  ASSERT_EQ(rig.brain->typings.size(), 2u) << "a skipped restore is submitted again 100 ms later";

  brain::Typing done;
  done.ticket = rig.brain->typings[1].ticket;
  done.typing.how = "full";
  done.elapsed_ms = 40;
  // A full typing ends the restore on the next tick without failure.
  rig.brain->answer_typing(done);
  rig.sent.clear();
  conversation->tick(2000);
  EXPECT_FALSE(conversation->restore_in_progress());
  EXPECT_FALSE(conversation->restore_failed());
  bool restored = false;
  for (const nlohmann::json& message : of_type(rig, "brain_prefill")) {
    if (message.contains("restored")) {
      restored = true;
      EXPECT_EQ(message["restored"], true);
      // The wallMs of 1000 matches the span from the restore call at 1000 to the finishing tick at
      // 2000, not the typing's own 40 ms.
      EXPECT_EQ(message["wallMs"], 1000);
    }
  }
  EXPECT_TRUE(restored);
}

}  // namespace
}  // namespace pimlet
