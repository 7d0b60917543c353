/*
 * Tests Conversation::tick and next_deadline, the pair that drives the conversation from a clock.
 * next_deadline picks the next time worth ticking from the timers and activities pending, and tick
 * does the due work at that time. The cases cover polling intervals, jar hiding and suspension,
 * how brain results and failures reach the page, what happens while a game holds the brain, and a
 * whole reply driven only by deadline-to-tick steps. A last test checks the JSON that
 * typing_message and memory_message build.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/brain_messages.h"
#include "conversation/conversation.h"
#include "tests/support/conversation_doubles.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;
using Types = std::vector<std::string>;

// With nothing pending the deadline is now + 1000. The continuation set here comes due at 6000, so
// from 5500 the deadline is 6000, and from 6000 itself it falls back to 7000. An active reply
// polls after 100 ms, and a game holding the brain after 10 ms.
TEST(Tick, Deadlines) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  EXPECT_EQ(conversation->next_deadline(500), 1500) << "nothing going on";
  Access::set_continuation_time(*conversation, 1000);
  EXPECT_EQ(conversation->next_deadline(6000), 7000) << "a timer equal to now is skipped";
  EXPECT_EQ(conversation->next_deadline(5500), 6000);
  Access::start_reply(*conversation, "native:1");
  EXPECT_EQ(conversation->next_deadline(500), 600) << "a reply is active";
  Access::hold_brain_for_game(*conversation);
  EXPECT_EQ(conversation->next_deadline(500), 510) << "a game holds the brain";
}

TEST(Tick, PendingTurnPollsEveryTenMs) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  rig.brain_script.running = true;  // an earlier reply still runs, so the turn waits
  auto conversation = rig.build();
  conversation->accept_human_turn(u"hello", 0, "text", 100);
  ASSERT_TRUE(Access::has_pending_turn(*conversation));
  // A waiting human turn is polled 10 ms after now.
  EXPECT_EQ(conversation->next_deadline(200), 210);
  rig.brain->stop_running();
}

TEST(Tick, IdleTickSendsNothingAndHiddenJarSuspendsAfterEightSeconds) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.attach(*conversation);
  rig.sent.clear();
  conversation->tick(100);
  EXPECT_TRUE(rig.sent.empty());

  // Hiding at 1000 makes suspension due strictly after 8000 ms, so the deadline lands a thousandth
  // of a millisecond past 9000.
  Access::hide_jar(*conversation, 1000);
  EXPECT_EQ(conversation->next_deadline(8500), 9000.001);
  conversation->tick(9000);
  EXPECT_FALSE(Access::jar_suspended(*conversation)) << "exactly 8000 ms is not yet too long";
  conversation->tick(9000.001);
  EXPECT_TRUE(Access::jar_suspended(*conversation));
}

TEST(Tick, BrainErrorsReachThePage) {
  // The failing chat reports its own text. Seventy pieces overflow the response handoff and report
  // the fixed overflow message.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string fail;
    std::string message;
  } cases[] = {
      {"failed chat", {"\xE2\x91\xA2 Hello"}, "model crashed", "model crashed"},
      {"ring overflow", std::vector<std::string>(70, "piece "), "", "Response handoff overflow"},
  };
  for (const auto& c : cases) {
    test::ConversationRig rig;
    rig.speech_script.silent = true;
    rig.brain_script.pieces = c.pieces;
    rig.brain_script.fail_chat = c.fail;
    auto conversation = rig.build();
    rig.attach(*conversation);
    conversation->accept_human_turn(u"hello", 0, "text", 100);
    // Waits until the brain double has streamed everything, so the single tick at 200 sees the
    // whole outcome.
    rig.brain->wait_streamed();
    rig.sent.clear();
    conversation->tick(200);
    nlohmann::json error;
    ASSERT_NO_THROW(error = rig.first("assistant_error")) << c.name;
    EXPECT_EQ(error["requestId"], "native:1") << c.name;
    EXPECT_EQ(error["message"], c.message) << c.name;
    EXPECT_FALSE(Access::has_active_reply(*conversation)) << c.name;
  }
}

// While a game holds the brain, the tick still polls the brain once. It sends the page nothing,
// and the jar's streamed reply stops running.
TEST(Tick, GameHoldingTheBrainDropsTheJarReply) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  rig.attach(*conversation);
  conversation->accept_human_turn(u"hello", 0, "text", 100);
  rig.brain->wait_streamed();
  Access::hold_brain_for_game(*conversation);
  rig.sent.clear();
  const int polls = rig.brain->polls();
  conversation->tick(200);
  EXPECT_EQ(rig.brain->polls(), polls + 1);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(rig.brain->running());
}

// A reply pushed from another thread reaches the page driven only by the tick at its deadlines.
TEST(Tick, ReplyEndToEnd) {
  test::ConversationRig rig;
  rig.brain_script.pieces = {"\xE2\x91\xA2 Hello there.", " How are you?"};
  rig.speech_script.samples = 3000;
  auto conversation = rig.build();
  rig.speech->drain_all = true;
  std::vector<std::string> frames;
  conversation->attach([&](std::string_view text) { rig.sent.emplace_back(text); },
                       [&](std::string_view bytes) { frames.emplace_back(bytes); }, nullptr);
  rig.sent.clear();
  conversation->accept_human_turn(u"hi", 0, "text", 0);
  rig.brain->wait_streamed();
  double now = 0;
  double audio_done = -1;
  // Steps straight from deadline to deadline, first until the exchange is recorded, then until no
  // reply is active. Each loop is bounded at 100 passes.
  for (int pass = 0; pass < 100 && !Access::last_exchange(*conversation).has_value(); ++pass) {
    now = conversation->next_deadline(now);
    conversation->tick(now);
  }
  for (int pass = 0; pass < 100 && Access::has_active_reply(*conversation); ++pass) {
    if (audio_done < 0 && !frames.empty()) audio_done = now;
    now = conversation->next_deadline(now);
    conversation->tick(now);
  }
  const Types types = rig.types();
  ASSERT_GE(types.size(), 5u);
  // Only the positions of brain_request and assistant_start are pinned. The other types just have
  // to appear, with assistant_complete last.
  EXPECT_EQ(types[0], "brain_request");
  EXPECT_EQ(types[2], "assistant_start");
  EXPECT_NE(std::find(types.begin(), types.end(), "assistant_delta"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "turn_timing"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "assistant_done"), types.end());
  EXPECT_EQ(types.back(), "assistant_complete");
  EXPECT_EQ(frames.size(), 4u) << "two segments of 3000 samples in chunks of 1920";
  EXPECT_GE(now, rig.config.finish_window_ms) << "completed only after the playback grace";
}

TEST(Tick, PictureAndGreetingTimersLowerTheDeadline) {
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  auto conversation = rig.build();
  // A picture_tick of -1 means no picture timer, leaving the idle now + 1000.
  Access::picture_tick(*conversation) = -1;
  EXPECT_EQ(conversation->next_deadline(500), 1500);
  Access::picture_tick(*conversation) = 800;
  EXPECT_EQ(conversation->next_deadline(500), 800);
  EXPECT_EQ(conversation->next_deadline(800), 1800) << "a timer equal to now is skipped";
  Access::picture_tick(*conversation) = -1;
  conversation->return_from_game({{"text", "Home!"}}, 500);  // due at 1250
  EXPECT_EQ(conversation->next_deadline(1100), 1200) << "a queued greeting polls every 100 ms";
  // From 1200 the next poll would be 1300, so the greeting's own due time of 1250 comes first.
  EXPECT_EQ(conversation->next_deadline(1200), 1250);
}

// The jar's own brain tasks still end while a game holds the brain; a picture result left unread
// would block every later inspection.
TEST(Tick, APictureResultDuringAGameEndsItsInspection) {
  test::ConversationTempDir folder;
  test::ConversationRig rig;
  auto conversation = rig.build_inspecting(folder.path() / "data");
  ASSERT_EQ(Access::inspected_picture(*conversation), "i0");
  Access::hold_brain_for_game(*conversation);
  brain::TaskResult result;
  result.ticket = Access::inspection_ticket(*conversation);
  result.kind = 3;
  result.picture.summary = "A dog.";
  result.picture.description = "A dog on a rug.";
  // Delivers a finished picture task for the open inspection's ticket while the game holds the
  // brain. The tick at 1200 must still close the inspection of i0 and mark it ready.
  rig.brain->finish_task(std::move(result));
  conversation->tick(1200);
  EXPECT_FALSE(Access::inspected_picture(*conversation));
  EXPECT_EQ(Access::pictures(*conversation).find("i0")->status, "ready");
}

TEST(BrainMessages, TypingAndMemoryFields) {
  brain::Typing typing;
  typing.typing.how = "block+tail";
  typing.typing.entry_tokens = 40;
  typing.typing.reused_tokens = 30;
  typing.typing.reused = true;
  typing.elapsed_ms = 12.5;
  // nlohmann::json keeps object keys sorted by default, which is why the expected dumps list keys
  // alphabetically.
  EXPECT_EQ(typing_message(typing).dump(),
            R"({"cached":true,"how":"block+tail","ms":12.5,"partial":true,"reused":30,"skipped":false,"tokens":40,"type":"brain_prefill"})");
  typing.typing.skipped = true;
  typing.typing.reason = "model busy";
  typing.error = "oops";
  const nlohmann::json skipped = typing_message(typing);
  // Once a typing is skipped, its reason goes out as why and its error text as error.
  EXPECT_EQ(skipped["why"], "model busy");
  EXPECT_EQ(skipped["error"], "oops");

  llama::Session::MemoryReport report;
  // Byte counts are given as n << 20, so each MB field reads n. Every field gets a distinct value,
  // which shows where it lands: for example, entries 9 becomes snapshots and dropped_after_chats
  // 14 becomes evictions.commit.
  report.total_bytes = 5u << 20;
  report.model_bytes = 4u << 20;
  report.limit_test_bytes = 3u << 20;
  report.cache_bytes = 1u << 20;
  report.peak_total_bytes = 6u << 20;
  report.memory_budget = 7u << 20;
  report.hard_limit = 8u << 20;
  report.entries = 9;
  report.dropped_all = 10;
  report.eviction_passes = 11;
  report.dropped_keeping_typing = 12;
  report.dropped_typing_blocks = 13;
  report.dropped_after_chats = 14;
  report.over_limit = true;
  brain::Reply reply;
  reply.tokens = 15;
  reply.from_typing = true;
  EXPECT_EQ(memory_message(report, reply).dump(),
            R"({"activeMb":3,"budgetMb":7,"cacheMb":1,"ceilingMb":8,"evictions":{"budget":11,"commit":14,"invalid":13,"pressure":12},"footprintMb":5,"fromTyping":true,"overCeiling":true,"ownMb":4,"peakMb":6,"sheds":10,"snapshots":9,"tokens":15,"type":"brain_memory"})");
}

}  // namespace
}  // namespace pimlet
