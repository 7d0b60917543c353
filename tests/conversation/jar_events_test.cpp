#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversation/conversation.h"
#include "life/jar_event_observation.h"
#include "life/reply_note.h"
#include "tests/support/conversation_doubles.h"
#include "text/js_string.h"

namespace pimlet {
namespace {

using Access = test::ConversationTestAccess;

constexpr double kNow = 100000;

JarEvent event(std::u16string kind, std::u16string id, std::vector<EventFact> facts = {}) {
  JarEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.summary = u"something happened";
  e.facts = std::move(facts);
  return e;
}

std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

struct JarRig {
  JarRig() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    Access::jar_state(*conversation) = u"mood=calm\nt1=ball near your paws";
    rig.sent.clear();
  }
  std::size_t pending() { return Access::jar_events(*conversation).size(); }
  // A reply to the human in flight, its first output `age` ms old (negative: none yet).
  void human_reply(std::string source = "text", double age = -1) {
    Access::start_reply(*conversation, "native:9");
    auto& reply = Access::active_reply(*conversation);
    reply.source = std::move(source);
    reply.human_text = u"look at this";
    reply.first_output_time = age < 0 ? -1 : kNow - age;
  }
  // Ends the proactive reply the scripted brain streams, so the next one may start.
  void end_reply(double now) {
    rig.brain->wait_streamed();
    Access::pump(*conversation, now);
    if (Access::has_active_reply(*conversation)) Access::interrupt(*conversation, "test", now);
  }
  std::vector<std::string> abort_reasons() const {
    std::vector<std::string> reasons;
    for (const nlohmann::json& abort : of_type(rig, "assistant_abort")) reasons.push_back(abort["reason"]);
    return reasons;
  }

  test::ConversationRig rig;
  std::unique_ptr<Conversation> conversation;
};

TEST(JarEvents, DroppedEvents) {
  {
    JarRig r;  // hidden: only the barged-in turn is forgotten
    Access::note_barge_in(*r.conversation, "turn-1", u"what");
    ASSERT_TRUE(Access::barge_in_turn(*r.conversation).has_value());
    Access::jar_visible(*r.conversation) = false;
    r.conversation->handle_jar_event(event(u"touch.slapped", u"e1"), kNow);
    EXPECT_FALSE(Access::barge_in_turn(*r.conversation).has_value());
    EXPECT_TRUE(Access::jar_events(*r.conversation).history().empty());
  }
  {
    JarRig r;  // a return just greeted
    Access::human_return_quiet_until(*r.conversation) = kNow + 1;
    r.conversation->handle_jar_event(event(u"human.returned", u"e1"), kNow);
    EXPECT_TRUE(Access::jar_events(*r.conversation).history().empty());
    EXPECT_TRUE(r.rig.sent.empty());
  }
  {
    JarRig r;  // whistles while the return greeting speaks
    Access::start_reply(*r.conversation, "native:3");
    Access::active_reply(*r.conversation).source = "game_return";
    r.conversation->handle_jar_event(event(u"sound.whistle", u"e1"), kNow);
    Access::active_reply(*r.conversation).source = "proactive";
    Access::sound_quiet_until(*r.conversation) = kNow + 1;
    r.conversation->handle_jar_event(event(u"sound.snap", u"e2"), kNow);
    EXPECT_TRUE(Access::jar_events(*r.conversation).history().empty());
  }
}

TEST(JarEvents, QueueRules) {
  JarRig r;
  Access::start_reply(*r.conversation, "native:3");  // nothing starts meanwhile
  r.conversation->handle_jar_event(event(u"ball.followup", u"f1"), kNow);
  r.conversation->handle_jar_event(event(u"social.quiet", u"q1"), kNow);
  ASSERT_TRUE(Access::jar_events(*r.conversation).has_pending(u"ball.followup"));
  r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow + 1);
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending(u"ball.followup"));
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending(u"social.quiet")) << "the quiet spell is broken";
  r.conversation->handle_jar_event(event(u"social.quiet", u"q2"), kNow + 2);
  r.conversation->handle_jar_event(event(u"action.completed", u"a1"), kNow + 3);
  EXPECT_TRUE(Access::jar_events(*r.conversation).has_pending(u"social.quiet")) << "an action result does not break it";

  std::vector<std::u16string> keys;
  for (const auto& experience : Access::experiences(*r.conversation)) keys.push_back(experience.key);
  EXPECT_NE(std::find(keys.begin(), keys.end(), u"k1"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), u"q1"), keys.end()) << "quiet spells are no experiences";
  EXPECT_EQ(std::find(keys.begin(), keys.end(), u"q2"), keys.end());
}

TEST(JarEvents, MealFinishedWithoutCompletion) {
  JarRig r;
  const std::vector<EventFact> preparing{{u"preparing", true}};
  // Pending while a reply runs: the failed meal erases it.
  Access::start_reply(*r.conversation, "native:3");
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", preparing), kNow);
  ASSERT_TRUE(Access::jar_events(*r.conversation).has_pending_id(u"m1"));
  JarEvent finished = event(u"meal.finished", u"f1", {{u"completed", std::u16string(u"yes")}});
  finished.parent = EventParent{u"m1", u""};
  r.conversation->handle_jar_event(finished, kNow + 10);
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending_id(u"m1"));
  EXPECT_TRUE(Access::has_meal_outcome(*r.conversation, u"m1"));

  // The remark about it: stopped.
  Access::interrupt(*r.conversation, "test", kNow + 20);
  r.conversation->handle_jar_event(event(u"meal.comment", u"m2", preparing), kNow + 3000);
  r.conversation->tick(kNow + 3080);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  EXPECT_EQ(Access::active_reply(*r.conversation).meal_id, u"m2");
  EXPECT_TRUE(of_type(r.rig, "assistant_start").empty()) << "a meal remark waits for the outcome";
  finished.id = u"f2";
  finished.parent = EventParent{u"m2", u""};
  r.conversation->handle_jar_event(finished, kNow + 3100);
  EXPECT_FALSE(Access::has_active_reply(*r.conversation));
}

TEST(JarEvents, RibbonWithdrawnStopsARibbonReply) {
  JarRig r;
  r.conversation->handle_jar_event(event(u"ribbon.offered", u"r1"), kNow);
  r.conversation->tick(kNow + 80);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  EXPECT_EQ(Access::active_reply(*r.conversation).source, "proactive");
  r.conversation->handle_jar_event(event(u"ribbon.withdrawn", u"r2"), kNow + 200);
  EXPECT_EQ(r.abort_reasons(), std::vector<std::string>{"ribbon put away"});
}

TEST(JarEvents, InterruptionsWithSixRecentStarts) {
  const struct {
    const char* name;
    JarEvent event;
    const char* reason;  // empty: not interrupted
    bool keep;
  } cases[] = {
      {"balloon", event(u"balloon.popped", u"b1"), "interrupted by balloon popping", false},
      {"stroke", event(u"touch.stroked", u"t1"), "", false},
      {"urgent food", event(u"bowl.filled", u"w1", {{u"urgentHunger", true}}), "interrupted by fresh food", true},
  };
  for (const auto& c : cases) {
    JarRig r;
    Access::proactive_starts(*r.conversation) = std::vector<double>(6, kNow - 1000);
    r.human_reply("voice", 5000);
    r.conversation->handle_jar_event(c.event, kNow);
    const auto aborts = of_type(r.rig, "assistant_abort");
    if (*c.reason == '\0') {
      EXPECT_TRUE(aborts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(aborts.size(), 1u) << c.name;
    EXPECT_EQ(aborts[0]["reason"], c.reason) << c.name;
    EXPECT_EQ(aborts[0].contains("keepPlayback"), c.keep) << c.name;
    if (c.keep) {
      EXPECT_EQ(aborts[0]["playbackStopDelayMs"], 60) << c.name;
    }
    if (c.keep) {
      // Urgent: no settling and no spacing, so the reply about the food starts at once, over the playback.
      const auto starts = of_type(r.rig, "assistant_start");
      ASSERT_EQ(starts.size(), 1u) << c.name;
      EXPECT_EQ(starts[0]["replacePlayback"], true) << c.name;
      EXPECT_NE(r.rig.brain->chats().at(0).line.find("bowl.filled"), std::string::npos) << c.name;
    } else {
      const PendingEvent& pending = Access::jar_events(*r.conversation).pending().at(0);
      EXPECT_TRUE(pending.interrupted) << c.name;
      EXPECT_NE(pending.event.summary.find(u" The pop interrupted your reply."), std::u16string::npos) << c.name;
    }
  }
}

TEST(JarEvents, EarlyObjectInteraction) {
  for (const double age : {-1.0, 3200.0, 3200.5}) {
    JarRig r;
    r.human_reply("text", age);
    r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow);
    const bool early = age <= 3200;
    EXPECT_EQ(r.abort_reasons(), early ? std::vector<std::string>{"early object interaction"} : std::vector<std::string>{})
        << age;
  }
}

// --- proactive talk ---

TEST(ProactiveTalk, SpacingAndRateLimit) {
  const struct {
    const char* name;
    std::u16string kind;
    std::vector<EventFact> facts;
    double due;  // after the second event's arrival
  } cases[] = {
      {"ball follow-up", u"ball.followup", {}, 480},
      {"another kind", u"sound.clap", {}, 2480},
  };
  for (const auto& c : cases) {
    JarRig r;
    JarEvent first = event(c.kind, u"e1", c.facts);
    first.target = u"left";
    r.conversation->handle_jar_event(first, kNow);
    r.conversation->tick(kNow + 80);
    ASSERT_EQ(r.rig.brain->chats().size(), 1u) << c.name;
    r.end_reply(kNow + 90);
    JarEvent second = event(c.kind, u"e2", c.facts);
    second.target = u"right";
    r.conversation->handle_jar_event(second, kNow + 100);
    EXPECT_EQ(Access::proactive_due_at(*r.conversation), kNow + 100 + c.due) << c.name;
  }
}

TEST(ProactiveTalk, SeventhStartInAMinuteWaits) {
  const struct {
    const char* name;
    JarEvent event;
    double due;
  } cases[] = {
      {"plain", event(u"sound.clap", u"e1"), kNow - 50000 + 60000},
      {"balloon", event(u"balloon.popped", u"e1"), kNow + 80},
      // Urgent only marks an entry that cut into a reply; here hunger just lifts the limit.
      {"urgent hunger", event(u"bowl.filled", u"e1", {{u"urgentHunger", true}}), kNow + 80},
  };
  for (const auto& c : cases) {
    JarRig r;
    Access::proactive_starts(*r.conversation) = {kNow - 50000, kNow - 40000, kNow - 30000, kNow - 20000, kNow - 10000,
                                                 kNow - 5000};
    r.conversation->handle_jar_event(c.event, kNow);
    if (c.due > kNow) {
      EXPECT_EQ(Access::proactive_due_at(*r.conversation), c.due) << c.name;
    } else {
      EXPECT_EQ(r.rig.brain->chats().size(), 1u) << c.name << ": started at once";
    }
  }
}

TEST(ProactiveTalk, BlockedWithTheWaitOverChecksAgainIn200Ms) {
  JarRig r;
  Access::start_reply(*r.conversation, "native:3");
  r.conversation->handle_jar_event(event(u"sound.clap", u"e1"), kNow);
  r.conversation->proactive_tick(kNow + 500);
  EXPECT_EQ(Access::proactive_due_at(*r.conversation), kNow + 700);
  EXPECT_EQ(r.conversation->next_deadline(kNow + 500), kNow + 600) << "a reply is active: 100 ms polls first";
}

TEST(ProactiveTalk, IdleOpportunityIsAQuietChoice) {
  JarRig r;
  r.conversation->handle_jar_event(event(u"idle.opportunity", u"i1"), kNow);
  r.conversation->tick(kNow + 80);
  const auto chats = r.rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_TRUE(chats[0].line.ends_with("\nChoose an ACT only; no speech.")) << chats[0].line;
  EXPECT_EQ(chats[0].max_tokens, 32);
  EXPECT_FALSE(chats[0].keep);
  const nlohmann::json request = of_type(r.rig, "brain_request").at(0);
  EXPECT_EQ(request["quietChoice"], true);
  EXPECT_EQ(request["proactive"], true);
  EXPECT_EQ(of_type(r.rig, "event_appraisal").at(0)["eventIds"], nlohmann::json::array({"i1"}));
  EXPECT_EQ(of_type(r.rig, "user_message").at(0)["source"], "proactive");
}

TEST(ProactiveTalk, FollowupDroppedWhileTheBallIsInHisMouth) {
  JarRig r;
  Access::jar_state(*r.conversation) = u"mood=calm\nt1=the ball in your mouth";
  r.conversation->handle_jar_event(event(u"ball.followup", u"f1"), kNow);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(Access::proactive_due_at(*r.conversation), -1);
}

TEST(ProactiveTalk, RefusedStartIsReported) {
  JarRig r;
  r.rig.brain->script().refuse_chat = true;
  r.conversation->handle_jar_event(event(u"sound.clap", u"e1"), kNow);
  r.conversation->tick(kNow + 80);
  const nlohmann::json error = of_type(r.rig, "assistant_error").at(0);
  EXPECT_EQ(error["message"], "brain slot unavailable");
  EXPECT_FALSE(Access::has_active_reply(*r.conversation));
  EXPECT_EQ(r.pending(), 0u) << "the events are gone";
}

TEST(ProactiveTalk, GreetingAngleOutsideThirtyTwoBitsIsRowZero) {
  const struct {
    double angle;
    std::size_t row;
  } cases[] = {{1e300, 0}, {2.5, 0}, {-1e300, 0}, {3, 3}};
  for (const auto& c : cases) {
    JarRig r;
    r.conversation->handle_jar_event(event(u"human.returned", u"h1", {{u"greetingAngle", c.angle}}), kNow);
    r.conversation->tick(kNow + 80);
    const auto chats = r.rig.brain->chats();
    ASSERT_EQ(chats.size(), 1u) << c.angle;
    EXPECT_NE(chats[0].suffix.find(js_text::utf16_to_utf8(greeting_styles()[c.row])), std::string::npos) << c.angle;
  }
  EXPECT_EQ(greeting_styles()[0], u"Enjoy their return with understated warmth.");
}

TEST(MealRemark, WaitsForTheOutcomeAndTheQuietPage) {
  JarRig r;
  r.rig.brain_script.pieces = {"<warmly> Smells like dinner."};
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", {{u"preparing", true}}), kNow);
  r.conversation->tick(kNow + 80);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  r.rig.brain->wait_streamed();
  Access::pump(*r.conversation, kNow + 100);
  EXPECT_TRUE(of_type(r.rig, "assistant_delta").empty()) << "held back";

  Access::page_playing(*r.conversation) = true;
  JarEvent finished = event(u"meal.finished", u"f1", {{u"completed", true}});
  finished.parent = EventParent{u"m1", u""};
  r.conversation->handle_jar_event(finished, kNow + 1000);
  EXPECT_TRUE(of_type(r.rig, "assistant_start").empty()) << "waits while the page plays";
  Access::page_playing(*r.conversation) = false;
  r.conversation->meal_remark_tick(kNow + 1500);
  EXPECT_EQ(of_type(r.rig, "user_message").size(), 1u);
  EXPECT_EQ(of_type(r.rig, "assistant_start").size(), 1u);
  EXPECT_FALSE(of_type(r.rig, "assistant_delta").empty()) << "the held items stream";
}

TEST(MealRemark, ExpiresThirtySecondsAfterTheMeal) {
  JarRig r;
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", {{u"preparing", true}}), kNow);
  r.conversation->tick(kNow + 80);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  EXPECT_EQ(r.conversation->next_deadline(kNow + 29990), kNow + 30000);
  r.conversation->tick(kNow + 29999);
  EXPECT_TRUE(Access::has_active_reply(*r.conversation));
  r.conversation->tick(kNow + 30000);
  EXPECT_FALSE(Access::has_active_reply(*r.conversation)) << "meal remark expired";
}

}  // namespace
}  // namespace pimlet
