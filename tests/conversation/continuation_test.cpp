/*
 * Tests the continuation check, which runs once a finished reply's playback has been quiet in the
 * jar. After 5000 ms the conversation asks the brain for a review labelled with the reply id plus
 * ":continuation" and reports each step as a "continuation_status" message. ContinuationRig builds
 * a conversation, forces jar mode and installs a candidate reply whose playback ended at kQuiet.
 * It then clears the warm-up traffic, so each test sees only what the check produces. Time moves
 * only through tick(). Brain answers are delivered with answer_review under the ticket that
 * checking() returns, and the conversation acts on them at its next tick.
 */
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

// Every time below is kQuiet plus an offset, so the 5000 ms quiet delay and the 6000 ms answer
// limit read directly as offsets.
constexpr double kQuiet = 1000;  // the candidate's playback finished here

// Filters the rig's recorded messages by their "type" field. A message without "type" is compared
// as an empty string, so it never matches a named type.
std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

// A conversation idle in the jar with a finished reply as the candidate.
struct ContinuationRig {
  // The order matters: the engines exist only after build(), attach() routes sent messages into
  // rig.sent, and the clears come last so the status counts below start from zero.
  ContinuationRig() {
    // Set before build(), because the fake speech engine is created from this script during
    // construction.
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    // The two history lines become the HUMAN and PIMLET lines of the review body that
    // WaitsForTheQuietDelayThenAsks checks.
    Access::set_candidate(*conversation, "native:5", kQuiet, {{u"human", u"Do you like the ball?"}, {u"dog", u"I tolerate it."}});
    // Drops what attach() sent (the model_info message), so of_type sees only what the check
    // sends.
    rig.sent.clear();
    rig.speech->fed.clear();  // the warm-up's line
  }
  // Ticks up to the check; returns the pass's ticket.
  std::uint64_t checking() {
    conversation->tick(kQuiet + 5000);
    const auto reviews = rig.brain->reviews;
    EXPECT_EQ(reviews.size(), 1u);
    return reviews.empty() ? 0 : reviews.back().ticket;
  }

  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
};

TEST(ContinuationCheck, WaitsForTheQuietDelayThenAsks) {
  ContinuationRig r;
  // One millisecond short of the quiet delay: no review and no status yet, and the next deadline
  // points at the due time.
  r.conversation->tick(kQuiet + 4999);
  EXPECT_TRUE(r.rig.brain->reviews.empty());
  EXPECT_TRUE(of_type(r.rig, "continuation_status").empty());
  EXPECT_EQ(r.conversation->next_deadline(kQuiet + 4999), kQuiet + 5000);

  r.conversation->tick(kQuiet + 5000);
  const auto reviews = r.rig.brain->reviews;
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].label, "native:5:continuation");
  // Mode 1 and the label tie the review to reply "native:5". The body quotes the candidate's
  // history and the 5-second quiet.
  EXPECT_EQ(reviews[0].mode, 1);
  EXPECT_EQ(reviews[0].body,
            "HEARD CONVERSATION\nHUMAN: \"Do you like the ball?\"\nPIMLET: \"I tolerate it.\"\nFACTUAL CONTEXT\n{}\n"
            "His playback finished. The human is present and has been quiet for 5 seconds. No continuation has been used.");
  const auto status = of_type(r.rig, "continuation_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["outcome"], "checking");
  EXPECT_EQ(status[0]["id"], "native:5:continuation");
  // The deadline is the ask at 5000 plus the 6000 ms answer limit, giving 11000. The extra 0.001
  // is there because exactly 6000 ms is not yet too long, as NoAnswerWithinSixSecondsIsCancelled
  // shows.
  EXPECT_EQ(r.conversation->next_deadline(kQuiet + 10950), kQuiet + 11000.001) << "the pass's time-out";
}

TEST(ContinuationCheck, PlaybackThatNeverFinishesChecksNothing) {
  ContinuationRig r;
  // A playback end of -1 marks playback that never finished. Ticks as late as ten minutes must
  // then produce neither a review nor any message.
  Access::set_candidate(*r.conversation, "native:5", -1);
  for (double now : {kQuiet + 5000, kQuiet + 60000, kQuiet + 600000}) r.conversation->tick(now);
  EXPECT_TRUE(r.rig.brain->reviews.empty());
  EXPECT_TRUE(r.rig.sent.empty());
}

// Three ways a due check ends without a brain pass, each reported once as "blocked". An open voice
// turn gives "busy". A first tick that only comes 10001 ms after the quiet gives "stale". A brain
// that refuses the review gives "queue full".
TEST(ContinuationCheck, DueWhileBusyOrStaleIsBlockedWithoutAPass) {
  {
    ContinuationRig r;
    Access::voice_turn_open(*r.conversation) = true;
    r.conversation->tick(kQuiet + 5000);
    EXPECT_EQ(of_type(r.rig, "continuation_status").at(0), (nlohmann::json{{"type", "continuation_status"},
                                                                           {"outcome", "blocked"},
                                                                           {"reason", "busy"},
                                                                           {"at", kQuiet + 5000}}));
    EXPECT_TRUE(r.rig.brain->reviews.empty());
  }
  {
    ContinuationRig r;
    r.conversation->tick(kQuiet + 10001);
    EXPECT_EQ(of_type(r.rig, "continuation_status").at(0)["reason"], "stale");
    EXPECT_TRUE(r.rig.brain->reviews.empty());
  }
  {
    ContinuationRig r;
    r.rig.brain->script().refuse_review = true;
    r.conversation->tick(kQuiet + 5000);
    EXPECT_EQ(of_type(r.rig, "continuation_status").at(0)["reason"], "queue full");
  }
}

TEST(ContinuationCheck, Answers) {
  // The "continue" case pads this text with two spaces on each side; the status, delta and speech
  // must all carry the trimmed text.
  const std::string addition = "I could fetch the ball for you right now.";
  const struct {
    const char* name;
    // Offset from kQuiet at which the answer is ticked; 11000 is still inside the time-out but too
    // late to speak, so it is reported stale.
    double answered;  // after the quiet began
    std::string answer;
    std::string error;
    bool skipped;
    // Expected status after the per-pass fields "type", "id" and "at" are erased, which leaves
    // only the outcome-specific fields to compare.
    nlohmann::json status;  // without "type", "id" and "at"
    bool spoken;
  } cases[] = {
      {"continue", 6000, R"({"continue":true,"addition":"  )" + addition + R"( "})", "", false,
       {{"outcome", "continue"}, {"addition", addition}, {"totalMs", 250.0}}, true},
      {"silent", 6000, R"({"decision":"done"})", "", false,
       {{"outcome", "silent"}, {"reason", "exchange complete"}, {"totalMs", 250.0}}, false},
      {"invalid", 6000, "sure", "", false, {{"outcome", "invalid"}, {"totalMs", 250.0}}, false},
      {"stale at t + 11000", 11000, R"({"continue":true,"addition":")" + addition + R"("})", "", false,
       {{"outcome", "blocked"}, {"reason", "stale"}}, false},
      {"failed", 6000, "", "model lost", false, {{"outcome", "failed"}, {"message", "model lost"}}, false},
      {"skipped", 6000, "", "", true, {{"outcome", "skipped"}}, false},
  };
  // Each case gets a fresh rig and clears the "checking" status after the ask, so exactly one
  // outcome status must remain. The second tick, 100 ms later, shows the outcome is neither sent
  // twice nor followed by a new pass.
  for (const auto& c : cases) {
    ContinuationRig r;
    const std::uint64_t ticket = r.checking();
    r.rig.sent.clear();
    r.rig.brain->answer_review(ticket, c.answer, c.error, c.skipped);
    r.conversation->tick(kQuiet + c.answered);
    r.conversation->tick(kQuiet + c.answered + 100);
    auto status = of_type(r.rig, "continuation_status");
    ASSERT_EQ(status.size(), 1u) << c.name;
    EXPECT_EQ(status[0]["id"], "native:5:continuation") << c.name;
    status[0].erase("type");
    status[0].erase("id");
    status[0].erase("at");
    EXPECT_EQ(status[0], c.status) << c.name;
    const auto starts = of_type(r.rig, "assistant_start");
    ASSERT_EQ(starts.size(), c.spoken ? 1u : 0u) << c.name;
    if (c.spoken) {
      EXPECT_EQ(starts[0]["source"], "continuation");
      EXPECT_EQ(starts[0]["scripted"], false);
      EXPECT_EQ(of_type(r.rig, "assistant_delta").at(0)["text"], addition);
      std::vector<ResponseItem> said;
      // Only speech items count; the started and stop items that surround the addition are
      // ignored.
      for (const ResponseItem& item : r.rig.speech->fed) {
        if (item.kind == ResponseItem::speech) said.push_back(item);
      }
      ASSERT_EQ(said.size(), 1u) << "the trimmed addition, said once";
      EXPECT_EQ(said[0].text, js_text::utf8_to_utf16(addition));
      // The spoken segment's reply id must equal the audioSerial announced in assistant_start plus
      // 1000000.
      EXPECT_EQ(said[0].reply_id, starts[0]["audioSerial"].get<std::uint64_t>() + 1000000);
    }
    EXPECT_EQ(r.rig.brain->reviews.size(), 1u) << c.name << ": one pass per reply";
  }
}

TEST(ContinuationCheck, HumanSpeakingCancelsAndTheLateAnswerIsUnused) {
  ContinuationRig r;
  const std::uint64_t ticket = r.checking();
  // A human text turn at 5500, while the pass is outstanding, must cancel it with reason
  // "activity" and withdraw the review from the brain.
  r.conversation->accept_human_turn(u"wait, what?", 0, "text", kQuiet + 5500);
  const auto cancelled = of_type(r.rig, "continuation_status");
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[1]["outcome"], "cancelled");
  EXPECT_EQ(cancelled[1]["reason"], "activity");
  EXPECT_EQ(cancelled[1]["id"], "native:5:continuation");
  EXPECT_EQ(r.rig.brain->cancelled_reviews, std::vector<std::string>{"native:5:continuation"});

  r.rig.brain->wait_streamed();
  r.rig.sent.clear();
  // An answer that arrives after the cancel must produce no status and no continuation speech at
  // the next tick.
  r.rig.brain->answer_review(ticket, R"({"continue":true,"addition":"I could fetch the ball for you right now."})");
  r.conversation->tick(kQuiet + 6000);
  EXPECT_TRUE(of_type(r.rig, "continuation_status").empty());
  for (const nlohmann::json& start : of_type(r.rig, "assistant_start")) EXPECT_NE(start["source"], "continuation");
}

TEST(ContinuationCheck, NoAnswerWithinSixSecondsIsCancelled) {
  ContinuationRig r;
  r.checking();
  // Exactly 6000 ms after the ask at 5000 the pass is still waiting; only a moment later is it
  // cancelled for "timeout" and its ticket cleared.
  r.conversation->tick(kQuiet + 11000);
  EXPECT_EQ(of_type(r.rig, "continuation_status").size(), 1u) << "6000 ms exactly is not yet too long";
  r.conversation->tick(kQuiet + 11000.001);
  const auto status = of_type(r.rig, "continuation_status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1]["outcome"], "cancelled");
  EXPECT_EQ(status[1]["reason"], "timeout");
  EXPECT_EQ(Access::continuation_ticket(*r.conversation), 0u);
}

}  // namespace
}  // namespace pimlet
