/*
 * Exercises the emotion appraisal path of Conversation against the scripted doubles from the
 * support header. The fixture puts the conversation in jar mode, sends a world message with fear
 * at 0.3 and queues one experience at 1000 ms. A tick at 9000 then submits one review to the
 * scripted brain, and answer() finishes that task and ticks again so the result is consumed. Tests
 * must call start(), then request(), then answer() in that order. They judge the outcome by the
 * page messages recorded in the rig and by the state exposed through ConversationTestAccess.
 */
#include <cmath>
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

// The rig is reassigned inside a loop in the first test, so the conversation attached to it is
// reset before the next rig replaces it.
struct Appraisal : ::testing::Test {
  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;

  // The jar with emotion levels from the page and one experience waiting since 1000 ms.
  void start(const std::string& block = "mood=happy", bool levels = true) {
    rig.speech_script.silent = true;
    rig.config.prefill = false;  // no warm-up prefills in the way
    conversation = rig.build();
    rig.attach(*conversation);
    // The second argument is the tick time, so the mode message is handled at 1 and the world
    // message at 2, both before the experience's quiet delay starts counting.
    page({{"type", "mode"}, {"mode", "jar"}}, 1);
    nlohmann::json world = {{"type", "world"}, {"block", block}};
    // The emotions member is what makes an appraisal possible:
    // WithoutLevelsFromThePageNothingIsAsked shows that no review is submitted when it is absent.
    if (levels) world["emotions"] = {{"fear", 0.3}};
    page(world, 2);
    Access::add_experience(*conversation, u"k1", u"Human: hello", 1000);
    // Clearing here leaves only the messages produced from the request onward, so tests can index
    // them from zero.
    rig.sent.clear();
  }
  void page(const nlohmann::json& message, double now) { conversation->on_page_message(message.dump(), now); }
  std::vector<nlohmann::json> of_type(const std::string& type) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& message : rig.messages()) {
      if (message["type"] == type) found.push_back(message);
    }
    return found;
  }
  // Submits the request at 9000 (the experience's quiet delay) and returns its ticket.
  std::uint64_t request() {
    // The experience was added at 1000, and the quiet delay that NineCancellationsForgetTheFirst
    // also uses is 8000 ms, so 9000 is the first tick at which the review is due.
    conversation->tick(9000);
    EXPECT_EQ(rig.brain->reviews.size(), 1u);
    // Returns 0 when nothing was submitted, so a failed expectation does not go on to read from an
    // empty vector.
    return rig.brain->reviews.empty() ? 0 : rig.brain->reviews.back().ticket;
  }
  void answer(std::uint64_t ticket, std::string text, double now, bool cancelled = false) {
    brain::TaskResult result;
    result.ticket = ticket;
    result.kind = 2;
    result.review.text = std::move(text);
    result.review.cancelled = cancelled;
    // These two values come back as totalMs and tokens in the "applied" status message.
    result.review.total_ms = 120;
    result.review.tokens = 9;
    rig.brain->finish_task(std::move(result));
    // finish_task only hands the result to the brain double; the tick at now is what makes the
    // conversation read and apply it.
    conversation->tick(now);
  }
};

// The world text is the block up to its RECENT line, cut to at most 500 bytes without splitting a
// UTF-8 character.
TEST_F(Appraisal, WorldTextIsTheStateBeforeItsRecentSectionInWholeCharacters) {
  struct Case {
    std::string block;
    std::string world;
  };
  const Case cases[] = {
      {"mood=happy\nRECENT\nball kicked", "mood=happy"},
      {std::string(499, 'a') + "\xC3\xA9", std::string(499, 'a')},  // the 500th byte is inside the last character
      {std::string(498, 'a') + "\xC3\xA9", std::string(498, 'a') + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    rig = test::ConversationRig();
    start(c.block);
    request();
    ASSERT_FALSE(rig.brain->reviews.empty());
    const auto& review = rig.brain->reviews[0];
    EXPECT_EQ(review.mode, 0);
    // Matching the closing quote and comma checks that the world value is exactly the expected
    // text and not merely a prefix of it.
    EXPECT_NE(review.body.find("\"world\":\"" + c.world + "\","), std::string::npos) << review.body.substr(0, 80);
    EXPECT_EQ(of_type("emotion_appraisal_status").at(0)["outcome"], "started");
    conversation.reset();
  }
}

TEST_F(Appraisal, AnswerMovesFearByTheStepTheQueueGives) {
  start();
  const std::uint64_t ticket = request();
  // Making the brain report the review's label as running causes a "running" brain_review message
  // on the next tick, and it is sent only once.
  rig.brain->running_label = rig.brain->reviews[0].label;
  conversation->tick(9100);
  EXPECT_EQ(of_type("brain_review").at(0)["phase"], "running");
  conversation->tick(9200);
  EXPECT_EQ(of_type("brain_review").size(), 1u) << "announced once";

  answer(ticket, R"({"emotions":{"fear":0.9}})", 9300);
  const nlohmann::json appraisal = of_type("emotion_appraisal").at(0);
  // The answer asks for a move from 0.3 to 0.9, but only a 0.25 step is applied, so fear ends at
  // 0.3 + 0.25 = 0.55.
  EXPECT_DOUBLE_EQ(appraisal["delta"]["fear"].get<double>(), 0.25);
  EXPECT_NEAR(Access::emotions(*conversation)->fear, 0.55, 1e-12);
  const nlohmann::json status = of_type("emotion_appraisal_status").back();
  EXPECT_EQ(status["outcome"], "applied");
  EXPECT_EQ(status["totalMs"], 120);
  EXPECT_EQ(status["tokens"], 9);
  EXPECT_FALSE(Access::appraisal_pending(*conversation));
  EXPECT_TRUE(Access::experiences(*conversation).empty());
}

TEST_F(Appraisal, AnswerTakenWhileBusyChangesNothing) {
  start();
  const std::uint64_t ticket = request();
  // With a voice turn open, the answer is thrown away without any message, and the experience
  // stays queued for a later request.
  Access::voice_turn_open(*conversation) = true;
  rig.sent.clear();
  answer(ticket, R"({"emotions":{"fear":0.9}})", 9300);
  EXPECT_TRUE(of_type("emotion_appraisal").empty());
  EXPECT_TRUE(of_type("emotion_appraisal_status").empty());
  EXPECT_EQ(Access::emotions(*conversation)->fear, 0.3);
  EXPECT_EQ(Access::experiences(*conversation).size(), 1u) << "asked again later";
  EXPECT_FALSE(Access::appraisal_pending(*conversation));
}

TEST_F(Appraisal, TimeOutThenTheLateResult) {
  start();
  const std::uint64_t ticket = request();
  // Right after submission the next deadline is 100 ms later, at 9100.
  EXPECT_EQ(conversation->next_deadline(9000), 9100);
  // The request was submitted at 9000, so 13500 is exactly 4500 ms later and still allowed; the
  // timeout needs strictly more than that.
  conversation->tick(13500);
  EXPECT_TRUE(Access::appraisal_pending(*conversation)) << "4500 ms is not yet too long";
  conversation->tick(13500.001);
  EXPECT_FALSE(Access::appraisal_pending(*conversation));
  EXPECT_EQ(of_type("emotion_appraisal_status").back()["outcome"], "cancelling timeout");
  EXPECT_EQ(rig.brain->cancelled_reviews, (std::vector<std::string>{rig.brain->reviews[0].label}));

  rig.sent.clear();
  // The cancelled late result settles the review: its brain_review message reports the time since
  // the cancel (14000 − 13500.001), the status reads "timeout", and the covered experience is
  // dropped.
  answer(ticket, "", 14000, true);
  EXPECT_EQ(rig.types(), (Types{"brain_review", "emotion_appraisal_status"}));
  const nlohmann::json settled = rig.first("brain_review");
  EXPECT_EQ(settled["settled"], true);
  EXPECT_EQ(settled["cancelled"], true);
  EXPECT_EQ(settled["stale"], false);
  EXPECT_DOUBLE_EQ(settled["sinceCancelMs"].get<double>(), 14000 - 13500.001);
  EXPECT_EQ(rig.first("emotion_appraisal_status")["outcome"], "timeout");
  EXPECT_TRUE(Access::experiences(*conversation).empty()) << "the covered experiences are gone";
}

TEST_F(Appraisal, WithoutLevelsFromThePageNothingIsAsked) {
  start("mood=happy", false);
  for (int i = 2; i <= 6; ++i) {
    // Adds keys k2 to k6, one millisecond apart, for six experiences in all; only at most four
    // remain, and no review is submitted.
    Access::add_experience(*conversation, u"k" + std::u16string(1, char16_t(u'0' + i)), u"Human: hi", 1000 + i);
  }
  conversation->tick(100000);
  EXPECT_TRUE(rig.brain->reviews.empty());
  EXPECT_LE(Access::experiences(*conversation).size(), 4u);
}

TEST_F(Appraisal, NineCancellationsForgetTheFirst) {
  start();
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 9; ++i) {
    // Each experience is placed 100000 ms after the previous one and reviewed 8000 ms later, so
    // every round submits exactly one new review.
    const double at = 100000.0 * (i + 1);
    Access::add_experience(*conversation, u"e" + std::u16string(1, char16_t(u'0' + i)), u"Human: hi", at);
    conversation->tick(at + 8000);
    ASSERT_EQ(rig.brain->reviews.size(), static_cast<std::size_t>(i + 1));
    tickets.push_back(rig.brain->reviews.back().ticket);
    conversation->cancel_appraisal(at + 8100, false);
  }
  // Only the last eight cancelled appraisals are remembered, so the first of the nine drops out.
  EXPECT_EQ(Access::cancelled_appraisals(*conversation), 8u);
  rig.sent.clear();
  // A result for the forgotten ticket produces nothing, while a remembered one yields a settled
  // brain_review with its own label and shrinks the list to seven.
  answer(tickets[0], "", 1e6, true);
  EXPECT_TRUE(of_type("brain_review").empty()) << "the first is forgotten";
  answer(tickets[1], "", 1e6 + 1, true);
  ASSERT_EQ(of_type("brain_review").size(), 1u);
  EXPECT_EQ(of_type("brain_review")[0]["id"], rig.brain->reviews[1].label);
  for (const nlohmann::json& status : of_type("emotion_appraisal_status")) {
    EXPECT_NE(status["outcome"], "timeout") << "cancelled, not timed out";
  }
  EXPECT_EQ(Access::cancelled_appraisals(*conversation), 7u);
}

TEST_F(Appraisal, BeginAgainCancelsTheAppraisalAndItsResultIsStale) {
  start();
  const std::uint64_t ticket = request();
  // begin_again cancels the running appraisal with the outcome "cancelled" and clears the emotion
  // levels, so the later answer is reported as stale and not applied.
  page({{"type", "begin_again"}, {"requestId", 1}}, 9100);
  EXPECT_EQ(of_type("emotion_appraisal_status").back()["outcome"], "cancelled");
  EXPECT_FALSE(Access::emotions(*conversation));
  rig.sent.clear();
  answer(ticket, R"({"emotions":{"fear":0.9}})", 9200);
  const nlohmann::json settled = rig.first("brain_review");
  EXPECT_EQ(settled["settled"], true);
  EXPECT_EQ(settled["stale"], true);
  EXPECT_TRUE(of_type("emotion_appraisal").empty());
}

TEST_F(Appraisal, ResultOfAnOlderContextIsDroppedSilently) {
  start();
  const std::uint64_t ticket = request();
  // Once the context generation moves on, the result is dropped without any message, both pending
  // flags are cleared and the experience stays queued.
  Access::bump_context_generation(*conversation);
  rig.sent.clear();
  answer(ticket, R"({"emotions":{"fear":0.9}})", 9300);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_FALSE(Access::appraisal_pending(*conversation));
  EXPECT_FALSE(Access::appraisal_awaiting(*conversation));
  EXPECT_EQ(Access::experiences(*conversation).size(), 1u);
}

TEST_F(Appraisal, RefusedRequestIsDroppedWithoutAMessage) {
  // A refused submission still shows up in the brain's review list but leaves no status message,
  // no pending state and the experience still queued.
  rig.brain_script.refuse_review = true;
  start();
  conversation->tick(9000);
  ASSERT_EQ(rig.brain->reviews.size(), 1u);
  EXPECT_TRUE(of_type("emotion_appraisal_status").empty());
  EXPECT_FALSE(Access::appraisal_awaiting(*conversation));
  EXPECT_FALSE(Access::appraisal_pending(*conversation));
  EXPECT_EQ(Access::experiences(*conversation).size(), 1u);
}

}  // namespace
}  // namespace pimlet
