/*
 * Tests the contemplation cycle, in which jar mode and a TraitEngine that is due for review start
 * a contemplation on a five-second housekeeping pass. The page has to acknowledge the pause
 * through contemplation_ready. After that a propose review (mode 2) and a verify review (mode 3)
 * run on the scripted brain, then a context install bumps the context generation. Each step
 * reports through "contemplation" page messages and records its phase in the conversation. Several
 * failures defer the next review by writing retryAt, 300000 ms past the wall clock, into the
 * personality state, while a failed pause blocks new contemplations for a minute. ContemplationRig
 * builds the conversation and supplies the start() and proposing() steps that the tests chain
 * together.
 */
#include <chrono>
#include <set>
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
using Install = test::ScriptedBrain::Install;

// Base timestamp for the evidence items, which sit at T to T+5.
constexpr double T = 1.7e12;
constexpr double kFirstPass = 100000;
// The first pass at 100000 only starts the clock; the next pass comes 5000 ms later at 105000, and
// that time gives the contemplation its label.
constexpr double kStart = kFirstPass + 5000;
const std::string kLabel = "contemplate:105000";
const std::string kBlock = "He is proud. He hides it. He guards the jar.";

// retryAt is set from the system clock and not from tick time, so tests bracket it with wall_ms()
// readings taken before and after the tick.
double wall_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Six items of three kinds: a review is due (forced, or once enough active time has passed).
TraitEngine due_engine() {
  std::vector<EvidenceItem> items;
  const char16_t* kinds[] = {u"meal", u"play", u"conversation"};
  // Kinds repeat every three, giving two items each of meal, play and conversation.
  for (int i = 0; i < 6; ++i) {
    items.push_back({u"item:" + std::u16string(1, static_cast<char16_t>(u'a' + i)), T + i, kinds[i % 3],
                     u"The human threw the ball again", 0});
  }
  // The state starts with activeMs at 5000 and version 3; tests later expect 10000 after the first
  // counted pass and version 4 after an applied change.
  return TraitEngine(R"({"schemaVersion":3,"currentBlock":")" + kBlock +
                         R"(","traits":{"playerAttachment":0.2},"activeMs":5000,"version":3})",
                     std::move(items));
}

std::string proposal(const std::string& memory = "") {
  return R"({"shouldChange":true,"reason":"grew fond","evidenceIds":["e0","e2"],)"
         R"("traitChanges":[{"trait":"playerAttachment","target":0.3,"applyNow":0.03}],)"
         R"("newMutablePersonalityBlock":")" +
         kBlock + R"( He trusts the human a little.")" + memory + "}";
}

std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    // value() with a default lets messages that have no "type" member be skipped.
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

struct ContemplationRig {
  ContemplationRig() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    // Jar mode and the due engine are installed after build(), and the sent messages are cleared,
    // so tests see only what the passes produce.
    Access::jar_mode(*conversation) = true;
    Access::personality(*conversation) = due_engine();
    rig.sent.clear();
  }
  // Runs the passes up to the start at kStart.
  void start() {
    conversation->tick(kFirstPass);
    conversation->tick(kStart);
    ASSERT_TRUE(Access::contemplating(*conversation));
  }
  // The page acknowledges; returns the proposal's ticket.
  std::uint64_t proposing(double now = kStart + 1000) {
    // true means the page is free; false reports a busy page and fails the contemplation in phase
    // 0. The acknowledgment moves to phase 1 and submits the propose review, whose ticket is the
    // newest one.
    conversation->contemplation_ready(kLabel, true, now);
    EXPECT_EQ(Access::contemplation_phase(*conversation), 1);
    return rig.brain->reviews.back().ticket;
  }
  std::vector<nlohmann::json> contemplation() const { return of_type(rig, "contemplation"); }
  // 0 means no deferral has been recorded.
  double retry_at() { return Access::personality(*conversation).state.value("retryAt", 0.0); }

  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
};

TEST(Contemplation, StartsOnTheFiveSecondPassWhenDue) {
  ContemplationRig r;
  r.conversation->tick(kFirstPass);
  EXPECT_TRUE(r.contemplation().empty()) << "the first pass only starts the clock";
  // Between passes the next deadline is 1000 ms away.
  EXPECT_EQ(r.conversation->next_deadline(kFirstPass), kFirstPass + 1000);
  r.conversation->tick(kStart - 1);
  EXPECT_FALSE(Access::contemplating(*r.conversation));
  r.conversation->tick(kStart);
  const auto started = r.contemplation();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["active"], true);
  EXPECT_EQ(started[0]["id"], kLabel);
  EXPECT_FALSE(started[0]["message"].get<std::string>().empty());
  // The 5000 ms between the two passes is added to the starting 5000.
  EXPECT_EQ(Access::personality(*r.conversation).state["activeMs"], 10000.0) << "5000 ms of active time counted";
  // While contemplating, the deadline drops to 100 ms.
  EXPECT_EQ(r.conversation->next_deadline(kStart), kStart + 100) << "busy polling while contemplating";
}

TEST(Contemplation, UnacknowledgedPauseFailsAndBlocksForAMinute) {
  ContemplationRig r;
  r.start();
  // The pause may go unacknowledged for exactly 5000 ms; it fails only after that.
  r.conversation->tick(kStart + 5000);
  EXPECT_TRUE(Access::contemplating(*r.conversation));
  r.conversation->tick(kStart + 5000.001);
  const auto messages = r.contemplation();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["error"], "pause acknowledgement timed out");
  EXPECT_EQ(messages[1]["active"], false);
  EXPECT_FALSE(messages[1].contains("applied"));
  // This failure blocks new contemplations for a minute but writes no retryAt.
  EXPECT_EQ(r.retry_at(), 0) << "the review is not deferred";

  // Due again at once (no forced test any more, but no active time is required either).
  Access::personality(*r.conversation).min_active_between_reviews = 0;
  // Passes run every 5000 ms up to kStart + 60000, all within 60 s of the failure at kStart +
  // 5000.001.
  for (double now = kStart + 10000; now < kStart + 65000; now += 5000) r.conversation->tick(now);
  EXPECT_FALSE(Access::contemplating(*r.conversation)) << "no contemplation within 60 s of the failure";
  // This is the first tick more than 60 s after the failure, so a contemplation starts, and its
  // line differs from the one before.
  r.conversation->tick(kStart + 65005);
  ASSERT_TRUE(Access::contemplating(*r.conversation));
  EXPECT_NE(r.contemplation().back()["message"], messages[0]["message"]) << "never the same line twice in a row";
}

TEST(Contemplation, OnlyTheFirstDueTestIsForced) {
  ContemplationRig r;
  r.start();
  // Cancelling and clearing the minute block show that the forced first test does not repeat:
  // ticks over the next 95 s start nothing.
  r.conversation->cancel_contemplation(kStart + 1);
  Access::contemplation_not_before(*r.conversation) = 0;
  for (double now = kStart + 5000; now < kStart + 100000; now += 5000) r.conversation->tick(now);
  EXPECT_FALSE(Access::contemplating(*r.conversation)) << "5000 ms of active time is far below the review gap";
}

TEST(Contemplation, LinesNeverRepeatBackToBack) {
  ContemplationRig r;
  std::set<std::string> seen;
  std::string previous;
  for (int round = 0; round < 40; ++round) {
    // Each round seeds the previous line and makes the engine due again right away, then calls
    // contemplate() directly.
    Access::contemplation_message(*r.conversation) = js_text::utf8_to_utf16(previous);
    Access::personality(*r.conversation) = due_engine();
    Access::personality(*r.conversation).min_active_between_reviews = 0;
    Access::contemplation_not_before(*r.conversation) = 0;
    Access::last_pass_time(*r.conversation) = 1;
    r.rig.sent.clear();
    r.conversation->contemplate(kStart + round * 100000.0);
    ASSERT_EQ(r.contemplation().size(), 1u) << round;
    const std::string line = r.contemplation()[0]["message"];
    EXPECT_NE(line, previous);
    seen.insert(line);
    previous = line;
    r.conversation->cancel_contemplation(kStart + round * 100000.0);
  }
  // Forty rounds must not only avoid back-to-back repeats but also use at least four different
  // lines.
  EXPECT_GE(seen.size(), 4u);
}

TEST(Contemplation, AcknowledgementOfAnotherIdOrPhaseIsIgnored) {
  ContemplationRig r;
  r.start();
  // An acknowledgment carrying another id leaves phase 0 in place and submits nothing.
  r.conversation->contemplation_ready("contemplate:1", true, kStart + 100);
  EXPECT_EQ(Access::contemplation_phase(*r.conversation), 0);
  EXPECT_TRUE(r.rig.brain->reviews.empty());
  r.proposing();
  const auto reviews = r.rig.brain->reviews;
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].label, kLabel + ":propose");
  EXPECT_EQ(reviews[0].mode, 2);
  // Once in phase 1, a further acknowledgment is ignored whatever its ready flag.
  r.conversation->contemplation_ready(kLabel, false, kStart + 1200);
  EXPECT_EQ(Access::contemplation_phase(*r.conversation), 1) << "phase 1 ignores it, even a busy page";
  EXPECT_EQ(r.rig.brain->reviews.size(), 1u);
}

TEST(Contemplation, BusyPageAndFullQueueFail) {
  {
    ContemplationRig r;
    r.start();
    r.conversation->contemplation_ready(kLabel, false, kStart + 100);
    EXPECT_EQ(r.contemplation().back()["error"], "client became busy");
  }
  {
    ContemplationRig r;
    r.start();
    // A refused propose submission fails the contemplation with "review queue full".
    r.rig.brain->script().refuse_review = true;
    r.conversation->contemplation_ready(kLabel, true, kStart + 100);
    EXPECT_EQ(r.contemplation().back()["error"], "review queue full");
  }
}

TEST(Contemplation, RefusedProposalDefersTheReview) {
  ContemplationRig r;
  r.start();
  const std::uint64_t ticket = r.proposing();
  // An answer that is not JSON fails with an error starting "invalid JSON" and defers the review
  // by 300000 ms of wall time.
  r.rig.brain->answer_review(ticket, "sure, here it is");
  const double before = wall_ms();
  r.conversation->tick(kStart + 2000);
  const double after = wall_ms();
  const std::string error = r.contemplation().back()["error"];
  EXPECT_EQ(error.rfind("invalid JSON", 0), 0u) << error;
  EXPECT_GE(r.retry_at(), before + 300000);
  EXPECT_LE(r.retry_at(), after + 300000);
}

TEST(Contemplation, SkippedOrFailedPassDefersTheReview) {
  const struct {
    const char* name;
    std::string error;
    bool skipped;
    const char* message;
  } cases[] = {{"skipped", "", true, "reflection interrupted"}, {"failed", "decode failed", false, "decode failed"}};
  for (const auto& c : cases) {
    ContemplationRig r;
    r.start();
    r.rig.brain->answer_review(r.proposing(), "", c.error, c.skipped);
    r.conversation->tick(kStart + 2000);
    EXPECT_EQ(r.contemplation().back()["error"], c.message) << c.name;
    EXPECT_GT(r.retry_at(), 0) << c.name;
  }
}

TEST(Contemplation, VerificationAfterThirtySecondsIsCancelledAndIgnored) {
  ContemplationRig r;
  r.start();
  const double submitted = kStart + 1000;
  r.rig.brain->answer_review(r.proposing(submitted), proposal());
  // Handling the proposal at this tick moves to phase 2 and submits the verify review under the
  // ":verify" label.
  r.conversation->tick(submitted + 500);
  ASSERT_EQ(Access::contemplation_phase(*r.conversation), 2);
  const auto verify = r.rig.brain->reviews.back();
  EXPECT_EQ(verify.label, kLabel + ":verify");
  EXPECT_EQ(verify.mode, 3);
  // The 30 s limit counts from the propose submission, not from the verify submission, and it
  // fails only once that limit is strictly exceeded.
  EXPECT_EQ(r.conversation->next_deadline(submitted + 29950), submitted + 30000.001);

  r.conversation->tick(submitted + 30000);
  EXPECT_TRUE(Access::contemplating(*r.conversation));
  r.conversation->tick(submitted + 30000.001);
  EXPECT_EQ(r.contemplation().back()["error"], "contemplation timed out");
  EXPECT_EQ(r.rig.brain->cancelled_reviews, std::vector<std::string>{kLabel + ":verify"});

  const std::size_t before = r.rig.sent.size();
  // The approval arrives after the verify review was cancelled, so it produces no message and the
  // personality block is left unchanged.
  r.rig.brain->answer_review(verify.ticket, R"({"approved":true,"reason":"fits"})");
  r.conversation->tick(submitted + 31000);
  EXPECT_EQ(r.contemplation().size(), 2u) << "the late answer is ignored";
  EXPECT_EQ(r.rig.sent.size(), before);
  EXPECT_EQ(Access::personality(*r.conversation).state["currentBlock"], kBlock);
}

// A brain slower than the pass deadline: the review waits 300,000 ms rather than pausing the page
// again after the minute's quiet, and the cancelled pass's late answer changes nothing.
TEST(Contemplation, APassThatTimesOutDefersTheReview) {
  // The same timeout is checked in the propose phase and in the verify phase.
  for (const char* pass : {":propose", ":verify"}) {
    SCOPED_TRACE(pass);
    ContemplationRig r;
    r.start();
    Access::personality(*r.conversation).min_active_between_reviews = 0;  // due again as soon as allowed
    const double submitted = kStart + 1000;
    std::uint64_t ticket = r.proposing(submitted);
    if (std::string(pass) == ":verify") {
      r.rig.brain->answer_review(ticket, proposal());
      r.conversation->tick(submitted + 500);
      ASSERT_EQ(Access::contemplation_phase(*r.conversation), 2);
      ticket = r.rig.brain->reviews.back().ticket;
    }
    const double before = wall_ms();
    r.conversation->tick(submitted + 30000.001);
    const double after = wall_ms();
    ASSERT_EQ(r.contemplation().size(), 2u);
    EXPECT_EQ(r.contemplation().back()["error"], "contemplation timed out");
    EXPECT_EQ(r.rig.brain->cancelled_reviews, std::vector<std::string>{kLabel + pass});
    const double retry_at = r.retry_at();
    EXPECT_GE(retry_at, before + 300000);
    EXPECT_LE(retry_at, after + 300000);

    r.rig.brain->answer_review(ticket,
                               pass == std::string(":verify") ? R"({"approved":true,"reason":"fits"})" : proposal());
    // For the next 300 s of ticks, no new contemplation starts even though
    // min_active_between_reviews is 0, and the late answer changes neither retryAt nor the block.
    for (double now = submitted + 31000; now <= submitted + 30000 + 300000; now += 1000) r.conversation->tick(now);
    EXPECT_EQ(r.contemplation().size(), 2u) << "no new contemplation for 300 s";
    EXPECT_EQ(r.retry_at(), retry_at);
    EXPECT_EQ(Access::personality(*r.conversation).state["currentBlock"], kBlock);
  }
}

// The full run and the failures after its outcome was kept.
TEST(Contemplation, ProposeVerifyInstall) {
  const struct {
    const char* name;
    Install install;
    const char* error;  // empty: completed
  } cases[] = {
      {"installed", Install::answer, ""},
      {"install refused", Install::refuse, "context install queue full"},
      {"install failed", Install::fail, "context install: model lost"},
  };
  for (const auto& c : cases) {
    ContemplationRig r;
    r.start();
    const std::uint64_t generation = Access::context_generation(*r.conversation);
    r.rig.brain->answer_review(r.proposing(), proposal());
    // The proposal is handled here and the verify review submitted; the approval at kStart + 3000
    // starts the install, and the tick at kStart + 3100 reads its outcome.
    r.conversation->tick(kStart + 2000);
    r.rig.brain->script().install = c.install;
    r.rig.brain->answer_review(r.rig.brain->reviews.back().ticket, R"({"approved":true,"reason":"fits"})");
    r.conversation->tick(kStart + 3000);
    r.conversation->tick(kStart + 3100);

    const nlohmann::json last = r.contemplation().back();
    EXPECT_EQ(last["active"], false) << c.name;
    EXPECT_EQ(last["applied"], true) << c.name;
    EXPECT_EQ(last["reason"], "applied") << c.name;
    EXPECT_EQ(last["detail"], "fits") << c.name;
    EXPECT_EQ(last["version"], 4) << c.name;
    // Only a completed install reports a memory result; a refused or failed install carries its
    // error and no memory member.
    if (*c.error == '\0') {
      EXPECT_FALSE(last.contains("error")) << c.name;
      // No "memory" member in the proposal: the selection reads a null value, which it refuses.
      EXPECT_EQ(last["memory"], (nlohmann::json{{"applied", false}, {"error", "invalid memory selection"}})) << c.name;
    } else {
      EXPECT_EQ(last["error"], c.error) << c.name;
      EXPECT_FALSE(last.contains("memory")) << c.name;
    }
    // In all three cases the change is reported as applied at version 4, no retryAt is set, the
    // context generation moves up by one and the reinstalled text starts with "SYSTEM\n\n" and
    // holds the new sentence.
    EXPECT_EQ(r.retry_at(), 0) << c.name << ": a kept outcome never defers the review";
    EXPECT_FALSE(Access::contemplating(*r.conversation)) << c.name;
    EXPECT_EQ(Access::context_generation(*r.conversation), generation + 1) << c.name;
    const std::string installed = r.rig.brain->reinstalled_texts().back();
    EXPECT_EQ(installed.rfind("SYSTEM\n\n", 0), 0u) << c.name;
    EXPECT_NE(installed.find("He trusts the human a little."), std::string::npos) << c.name;
  }
}

TEST(Contemplation, MemoryIndexOutOfRangeStillCompletes) {
  ContemplationRig r;
  r.start();
  r.rig.brain->answer_review(r.proposing(),
                             R"({"shouldChange":false,"reason":"nothing new","memory":{"keep":[99],"facts":[]}})");
  r.conversation->tick(kStart + 2000);
  r.conversation->tick(kStart + 2100);
  const nlohmann::json last = r.contemplation().back();
  EXPECT_FALSE(last.contains("error"));
  EXPECT_EQ(last["applied"], false);
  EXPECT_EQ(last["reason"], "no_change");
  EXPECT_EQ(last["memory"], (nlohmann::json{{"applied", false}, {"error", "unknown memory source"}}));
}

TEST(Contemplation, CancelDuringInstallLeavesItToMaintenance) {
  ContemplationRig r;
  r.start();
  r.rig.brain->answer_review(r.proposing(), proposal());
  r.conversation->tick(kStart + 2000);
  // With the install left unanswered, the contemplation stays in phase 3 holding a nonzero install
  // ticket.
  r.rig.brain->script().install = Install::never;
  r.rig.brain->answer_review(r.rig.brain->reviews.back().ticket, R"({"approved":true,"reason":"fits"})");
  r.conversation->tick(kStart + 3000);
  ASSERT_EQ(Access::contemplation_phase(*r.conversation), 3);
  const std::uint64_t install = Access::install_ticket(*r.conversation);
  ASSERT_NE(install, 0u);

  // A cancel in phase 3 still reports the change as applied, and it cancels no review because no
  // pass is running.
  r.conversation->cancel_contemplation(kStart + 3500);
  EXPECT_EQ(r.contemplation().back()["error"], "session interrupted");
  EXPECT_EQ(r.contemplation().back()["applied"], true);
  EXPECT_TRUE(r.rig.brain->cancelled_reviews.empty()) << "no pass runs in phase 3";

  const std::size_t messages = r.contemplation().size();
  brain::TaskResult done;
  done.ticket = install;
  // The install result that arrives later clears the ticket without adding any contemplation
  // message.
  r.rig.brain->answer_task(done);
  r.conversation->tick(kStart + 4000);
  EXPECT_EQ(Access::install_ticket(*r.conversation), 0u) << "the install completes as plain maintenance";
  EXPECT_EQ(r.contemplation().size(), messages);
}

TEST(Contemplation, HousekeepingWritesDirtyFilesEveryFiveSeconds) {
  test::ConversationTempDir folder;
  test::ConversationRig rig;
  rig.speech_script.silent = true;
  rig.config.data_dir = folder.path().string();
  auto conversation = rig.build();
  // After these calls both dirty flags stay set through the first pass and up to 1 ms before the
  // five-second pass at kStart, which writes both files.
  conversation->save_personality(false);
  conversation->save_life(false);
  for (double now : {kFirstPass, kStart - 1}) {
    conversation->tick(now);
    EXPECT_TRUE(Access::personality_dirty(*conversation)) << now;
    EXPECT_TRUE(Access::life_dirty(*conversation)) << now;
  }
  conversation->tick(kStart);
  EXPECT_FALSE(Access::personality_dirty(*conversation));
  EXPECT_FALSE(Access::life_dirty(*conversation));
  EXPECT_FALSE(Access::contemplating(*conversation)) << "the jar mode is off";
}

}  // namespace
}  // namespace pimlet
