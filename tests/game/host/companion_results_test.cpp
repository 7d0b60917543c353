/*
 * Tests how the companion runtime handles the brain's results for a chat, and how it carries
 * streamed pieces from the brain's thread to the tick. The results cover failures and cancels that
 * end the reply, results for another ticket, salvage of a bindable action prefix, and the single
 * repair request for a withheld reply. The helpers open a reply bound to a plain world as ticket
 * 501, with any later chat numbered 502, and build `brain::Result` values. The rig records every
 * message sent, and `logs` and `error_of` filter those by type. Most tests clear `rig.sent` after
 * setup so only what `chat_result` sends is checked.
 */
#include "game/host/companion_runtime.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/companion_runtime_rig.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kUnusable = "The brain returned an unusable reply.";
constexpr const char* kGone = "Target is no longer present.";

// Builds a turn whose snapshot holds only the given world and whose context is the fixed
// "SCENE\n"; the repair test expects that context to open the repair's line.
std::shared_ptr<GameRuntime::Turn> turn_of(OrderedJson world) {
  auto turn = std::make_shared<GameRuntime::Turn>();
  turn->snapshot = std::make_shared<game::Snapshot>();
  turn->snapshot->world = std::make_shared<const OrderedJson>(std::move(world));
  turn->context = u"SCENE\n";
  return turn;
}

OrderedJson plain_world() {
  return OrderedJson{{"gameId", "pimlet_web"}, {"companion", {{"isFollowing", true}, {"isInCombat", false}}}};
}

// The request id "game:1" is what `assistant_error` echoes as `requestId`, and `started_at` 2000
// matches the time `open_chat` passes.
CompanionRuntime::Active reply_to(std::u16string words, std::string source = "voice") {
  CompanionRuntime::Active reply;
  reply.request_id = "game:1";
  reply.utterance = std::move(words);
  reply.turn = turn_of(plain_world());
  reply.turn_id = "T1";
  reply.source = std::move(source);
  reply.started_at = 2000;
  return reply;
}

void bind_by_name(CompanionRuntimeProbe& runtime) { test::bind_by_name(runtime, kGone); }

// A reply to the player's words whose chat is out as ticket 501, with the pieces already streamed in.
void open_chat(CompanionRuntimeProbe& runtime, const std::vector<std::string>& pieces,
               std::u16string words = u"follow me") {
  // `begin_reply` installs the reply as active, then `generate_reply` sends its chat; the probe's
  // first ticket is 501. Pieces go through the last registered callback as text events, and they
  // reach the parser only on a later `tick`.
  runtime.begin_reply(reply_to(std::move(words)), {{"type", "assistant_start"}}, 2000);
  runtime.generate_reply(*runtime.active, runtime.active->utterance, 2000);
  ASSERT_EQ(runtime.active->ticket, 501u);
  const brain::ReplyView view;
  for (const std::string& piece : pieces) runtime.callbacks.back()(501, brain::Event::text, piece, view);
}

// Setting `withheld` sends a completed result down the salvage-or-repair path rather than the
// normal finish.
brain::Result result_of(std::uint64_t ticket, std::uint32_t outcome, std::string text = "", std::string error = "",
                        bool withheld = false) {
  brain::Result result;
  result.ticket = ticket;
  result.outcome = outcome;
  result.reply.text = std::move(text);
  result.reply.withheld = withheld;
  result.error = std::move(error);
  return result;
}

// Messages of every `runtime_log`, kept in send order so tests can check the order of log lines.
std::vector<std::string> logs(const CompanionRuntimeRig& rig) {
  std::vector<std::string> found;
  for (const Json& message : of_type(rig, "runtime_log")) found.push_back(message.value("message", ""));
  return found;
}

std::string error_of(const CompanionRuntimeRig& rig) {
  const std::vector<Json> errors = of_type(rig, "assistant_error");
  // Returns the one error's message, or a text like "(2 errors)", so a wrong count shows in the
  // failed comparison instead of passing silently.
  return errors.size() == 1 ? errors[0].value("message", "") : "(" + std::to_string(errors.size()) + " errors)";
}

// --- results that end the reply ---

TEST(CompanionResult, FailuresEndTheReply) {
  struct Case {
    const char* what;
    std::uint32_t outcome;
    std::string error;
    bool status_question;
    // `status_question` is set on the active reply after `open_chat`, so `generate_reply` has
    // already run without it.
    std::string message;  // of "assistant_error"; empty when the status line is spoken instead
  } cases[] = {
      {"failed without a text", brain::Result::failed, "", false, "brain error"},
      {"failed with one", brain::Result::failed, "decode failed", false, "decode failed"},
      {"cancelled behind the runtime's back", brain::Result::cancelled, "", false, "brain cancelled"},
      {"cancelled with a reason", brain::Result::cancelled, "interrupted", false, "interrupted"},
      {"status question", brain::Result::failed, "decode failed", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    open_chat(*runtime, {});
    runtime->active->status_question = c.status_question;
    // Only what `chat_result` sends from here on is checked.
    rig.sent.clear();
    runtime->chat_result(result_of(501, c.outcome, "", c.error), 2500);
    // A failed status question is not reported as an error. It logs the error and finishes with a
    // spoken status line whose `metrics.reason` is "status fallback".
    if (c.message.empty()) {
      EXPECT_EQ(logs(rig), std::vector<std::string>{"Status speech fallback: " + c.error});
      const std::vector<Json> done = of_type(rig, "assistant_done");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0]["text"], "Yes, you lead and I'll keep up.");
      EXPECT_EQ(done[0]["metrics"]["reason"], "status fallback");
      continue;
    }
    // Every other case ends the reply: `active` is cleared, `assistant_speaking` goes false, then
    // `assistant_error` is sent. It carries the error text, or "brain error" or "brain cancelled"
    // when the result has none.
    EXPECT_FALSE(runtime->active);
    ASSERT_EQ(rig.types(), (std::vector<std::string>{"assistant_speaking", "assistant_error"}));
    EXPECT_EQ(rig.sent[0]["active"], false);
    EXPECT_EQ(rig.sent[1]["requestId"], "game:1");
    EXPECT_EQ(rig.sent[1]["message"], c.message);
  }
}

TEST(CompanionResult, UnmatchedAndCancelledRepliesChangeNothing) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  open_chat(*runtime, {"ACT:N:-\nSAY: Hi"});
  rig.sent.clear();
  // Ticket 777 matches no chat, so nothing is sent and the reply keeps ticket 501, though the
  // clock still advances to the result's time.
  runtime->chat_result(result_of(777, brain::Result::completed, "ACT:N:-\nSAY: Hi"), 9000);
  EXPECT_TRUE(rig.sent.empty());
  ASSERT_TRUE(runtime->active);
  EXPECT_EQ(runtime->active->ticket, 501u);
  EXPECT_EQ(runtime->clock, 9000);

  // A reply the runtime itself cancelled ends through the cancel, not through its result.
  runtime->active->cancelled = true;
  runtime->chat_result(result_of(501, brain::Result::cancelled), 9100);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(runtime->active);
}

// --- salvage and the one repair ---

TEST(CompanionResult, ABindableBeginningIsKeptWithoutRepair) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  // With "ACT:G:o9" unbindable, the completed first line is salvaged as "\nACT:F:player" without a
  // second chat. It dispatches `dog_follow` and finishes normally without an error.
  open_chat(*runtime, {"ACT:F:player\n", "ACT:G:o9"});
  rig.sent.clear();
  runtime->chat_result(result_of(501, brain::Result::completed, "ACT:F:player\nACT:G:o9", "", true), 2600);
  EXPECT_EQ(runtime->chats.size(), 1u);
  ASSERT_EQ(logs(rig), std::vector<std::string>{"Recovered validated action prefix"});
  const Json log = of_type(rig, "runtime_log")[0];
  EXPECT_EQ(log["rawReply"], "ACT:F:player\nACT:G:o9");
  EXPECT_EQ(log["recoveredReply"], "\nACT:F:player");
  const std::vector<Json> actions = of_type(rig, "companion_actions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["actions"][0]["id"], "dog_follow");
  EXPECT_EQ(of_type(rig, "assistant_done").size(), 1u);
  EXPECT_TRUE(of_type(rig, "assistant_error").empty());
  // The world event is recorded exactly once, not once for the stream and again for the salvage.
  EXPECT_EQ(std::count(runtime->world.events().begin(), runtime->world.events().end(), catalog_wtext(27)), 1);
}

TEST(CompanionResult, AWithheldReplyIsRepairedOnce) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  // "ACT:G:o9" alone leaves no bindable prefix, so the only way on is a repair request.
  open_chat(*runtime, {"ACT:G:o9"});
  runtime->active->prompt_text = u"PROMPT";
  rig.sent.clear();
  runtime->chat_result(result_of(501, brain::Result::completed, "ACT:G:o9", "", true), 2600);
  ASSERT_EQ(runtime->chats.size(), 2u);
  EXPECT_EQ(logs(rig), std::vector<std::string>{"Repairing an unusable model reply"});
  const brain::ChatRequest& repair = runtime->chats[1];
  // The repair's line is the turn's context, then "HUMAN", then the player's words. Its suffix is
  // the reply's prompt text followed by the repair header.
  EXPECT_EQ(repair.line, "SCENE\nHUMAN\nfollow me");
  EXPECT_EQ(repair.suffix, std::string("PROMPT\nREPAIR THE PREVIOUS MALFORMED REPLY (no action was dispatched") +
                               catalog_text(28) + catalog_text(30));
  EXPECT_EQ(repair.temperature, 0);
  EXPECT_TRUE(repair.keep);
  EXPECT_TRUE(repair.require_action);
  EXPECT_EQ(repair.max_tokens, 240);
  ASSERT_TRUE(runtime->active);
  // The repair runs muted under ticket 502; its callback accepts text but the mailbox stays empty.
  EXPECT_TRUE(runtime->active->mute_stream);
  EXPECT_EQ(runtime->active->ticket, 502u);
  // The repair's stream is never read.
  EXPECT_TRUE(runtime->callbacks[1](502, brain::Event::text, "ACT:N:-", brain::ReplyView{}));
  EXPECT_TRUE(runtime->mailbox->pieces.empty());

  // A repair that is unusable again, withheld or not, is not repaired a second time.
  rig.sent.clear();
  // The repair's own result is withheld and empty. No third chat is made, and the reply ends with
  // `kUnusable`.
  runtime->chat_result(result_of(502, brain::Result::completed, "", "", true), 2900);
  EXPECT_EQ(runtime->chats.size(), 2u);
  EXPECT_EQ(logs(rig), std::vector<std::string>{"Reply repair failed"});
  EXPECT_EQ(error_of(rig), kUnusable);
  EXPECT_FALSE(runtime->active);
}

TEST(CompanionResult, TheOfficeAsksWithItsOwnRepairText) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->office_mode = true;
  open_chat(*runtime, {});
  // With the planner already dispatched, the repair text says the plan must not be repeated and
  // ends with a different catalog text. The request is also marked `no_live`.
  runtime->active->planner_dispatched = true;
  runtime->chat_result(result_of(501, brain::Result::completed, "", "", true), 2600);
  ASSERT_EQ(runtime->chats.size(), 2u);
  ASSERT_TRUE(runtime->active);
  const std::string reason =
      "\nREPAIR THE PREVIOUS MALFORMED REPLY (the current plan was already dispatched; do not repeat it";
  EXPECT_EQ(runtime->chats[1].suffix,
            js_text::to_utf8(runtime->active->prompt_text) + reason + catalog_text(28) + catalog_text(29));
  EXPECT_TRUE(runtime->chats[1].no_live);
}

TEST(CompanionResult, ARepairTheBusyBrainRefusesFailsTheReply) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  open_chat(*runtime, {"ACT:G:o9"});
  // The recorded chat count still rises to two, but the refused repair fails the reply at once,
  // logging both lines in order and sending no `assistant_done`.
  runtime->refuse_chats = true;
  rig.sent.clear();
  runtime->chat_result(result_of(501, brain::Result::completed, "ACT:G:o9", "", true), 2600);
  EXPECT_EQ(runtime->chats.size(), 2u);
  EXPECT_EQ(logs(rig), (std::vector<std::string>{"Repairing an unusable model reply", "Reply repair failed"}));
  EXPECT_EQ(error_of(rig), kUnusable);
  EXPECT_TRUE(of_type(rig, "assistant_done").empty());
  EXPECT_FALSE(runtime->active);
}

TEST(CompanionResult, AGreetingSaidBeforeTheRepairIsNotSaidAgain) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  open_chat(*runtime, {"ACT:G:o9\nSAY: Hello there, friend. ", "Let me see."});
  // The tick moves the streamed pieces into the parser, and the first sentence is voiced before
  // the result arrives.
  runtime->tick(2300);
  const std::u16string greeting = runtime->active->parser->spoken();
  ASSERT_EQ(greeting.substr(0, 20), u"Hello there, friend.");
  runtime->chat_result(result_of(501, brain::Result::completed, "ACT:G:o9\nSAY: Hello there, friend. Let me see.",
                                 "", true),
                       2600);
  ASSERT_EQ(runtime->chats.size(), 2u);
  rig.sent.clear();
  // The repair's answer opens with a stray line and brings new speech; the parser drops both.
  runtime->chat_result(result_of(502, brain::Result::completed, "Hi again!\nACT:F:player\nSAY: Something new."),
                       2900);
  ASSERT_TRUE(runtime->active);
  // The parser reads no speech ahead of the action lines, so the greeting follows the repaired plan.
  EXPECT_EQ(runtime->active->parser->text(), u"ACT:F:player\nSAY: " + greeting);
  EXPECT_EQ(runtime->active->parser->spoken(), greeting);
  // Each part of the greeting reaches the voice once; the held back end of it only now.
  std::u16string voiced;
  for (const ResponseItem& item : rig.conversation_rig.speech->fed) {
    // Bars between pieces make each separately voiced sentence visible in the comparison.
    if (item.kind == ResponseItem::speech && item.reply_id > 2000000) voiced += item.text + u"|";
  }
  EXPECT_EQ(voiced, u"Hello there, friend.|Let me see.|");
  EXPECT_EQ(of_type(rig, "companion_actions").size(), 1u);
  const std::vector<Json> done = of_type(rig, "assistant_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], js_text::to_utf8(greeting));
}

TEST(CompanionResult, LogExcerptsEndOnACharacter) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  bind_by_name(*runtime);
  open_chat(*runtime, {"ACT:G:o9"});
  runtime->refuse_chats = true;
  rig.sent.clear();
  // 599 bytes of 'a' followed by the two-byte UTF-8 "é". The excerpt drops the "é" whole rather
  // than splitting it, so `dump` does not throw on invalid UTF-8.
  const std::string raw = std::string(599, 'a') + "\xC3\xA9";
  runtime->chat_result(result_of(501, brain::Result::completed, raw, "", true), 2600);
  const std::vector<Json> log = of_type(rig, "runtime_log");
  // Two logs are expected, the repair attempt and its refusal, and both carry the same cut
  // excerpt.
  ASSERT_EQ(log.size(), 2u);
  for (const Json& message : log) {
    EXPECT_EQ(message["rawReply"], std::string(599, 'a'));
    EXPECT_NO_THROW((void)message.dump());
  }
}

// --- the mailbox between the brain's thread and the tick ---

TEST(CompanionMailbox, PiecesKeepTheirOrderHoweverTheTickTakesThem) {
  const std::vector<std::string> pieces = {"ACT:N:-\nSAY: Good ", "dog, ", "good dog."};
  // The same pieces are fed either with a tick after each or with one tick at the end; the
  // parser's text must be the same in both runs.
  for (const bool one_by_one : {false, true}) {
    SCOPED_TRACE(one_by_one ? "one at a time" : "all at once");
    CompanionRuntimeRig rig;
    auto runtime = rig.build(CompanionRuntimeRig::options());
    open_chat(*runtime, {});
    const brain::ChatCallback callback = runtime->callbacks.back();
    double now = 2100;
    for (const std::string& piece : pieces) {
      // Each piece is delivered from another thread, and the join orders it before the next tick
      // reads the mailbox.
      std::thread brain([&] { callback(501, brain::Event::text, piece, brain::ReplyView{}); });
      brain.join();
      if (one_by_one) runtime->tick(now += 10);
    }
    runtime->tick(now += 10);
    EXPECT_EQ(runtime->active->parser->text(), u"ACT:N:-\nSAY: Good dog, good dog.");
  }
}

TEST(CompanionMailbox, ASupersededRequestIsNeverFed) {
  CompanionRuntimeRig rig;
  auto runtime = rig.build(CompanionRuntimeRig::options());
  open_chat(*runtime, {});
  const brain::ChatCallback old_callback = runtime->callbacks.back();
  // A second `generate_reply` supersedes ticket 501 with 502.
  runtime->generate_reply(*runtime->active, runtime->active->utterance, 2100);
  ASSERT_EQ(runtime->active->ticket, 502u);
  std::thread brain([&] {
    // The stale callback still fires with ticket 501, but only ticket 502's piece reaches the
    // parser.
    old_callback(501, brain::Event::text, "ACT:N:-\nSAY: Stale words.", brain::ReplyView{});
    runtime->callbacks.back()(502, brain::Event::text, "ACT:N:-\nSAY: Fresh.", brain::ReplyView{});
  });
  brain.join();
  runtime->tick(2200);
  runtime->chat_result(result_of(502, brain::Result::completed, "ACT:N:-\nSAY: Fresh."), 2300);
  EXPECT_EQ(runtime->active->parser->text(), u"ACT:N:-\nSAY: Fresh.");
}

TEST(CompanionMailbox, NoRandomSourceDrawsZero) {
  CompanionRuntimeRig rig;
  GameRuntime::Deps deps;
  deps.conversation = rig.conversation.get();
  // A probe given only a conversation has no random source, and `random()` then yields 0. The
  // rig's own build supplies one that draws 0.25.
  CompanionRuntimeProbe runtime(std::move(deps), CompanionRuntimeRig::options(), 1000);
  EXPECT_EQ(runtime.random(), 0);
  auto drawn = rig.build(CompanionRuntimeRig::options());
  EXPECT_EQ(drawn->random(), 0.25);
}

}  // namespace
}  // namespace pimlet
