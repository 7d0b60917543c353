/*
 * Exercises Conversation::handle_jar_event, the proactive talk scheduler and meal remarks. JarRig
 * builds a silent conversation in jar mode whose calm jar state names a target t1. The event
 * helper builds a JarEvent with a fixed summary, and of_type filters recorded messages by type.
 * Most tests either hold a reply active with start_reply so that arriving events only queue, or
 * let tick start a proactive reply, which these cases schedule 80 ms after an event. They then
 * check the pending queue and history, brain chats, abort reasons and scheduled due times.
 */
#include <algorithm>
#include <functional>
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

// Arrival time shared by the tests; other times are offsets from it.
constexpr double kNow = 100000;

// The summary is always the same sentence, so a test can find text the conversation appends to it.
JarEvent event(std::u16string kind, std::u16string id, std::vector<EventFact> facts = {}) {
  JarEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.summary = u"something happened";
  e.facts = std::move(facts);
  return e;
}

// Messages without a type member count as type "", so they never match.
std::vector<nlohmann::json> of_type(const test::ConversationRig& rig, const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : rig.messages()) {
    if (message.value("type", "") == type) found.push_back(message);
  }
  return found;
}

// Each test builds its own JarRig, so queues, histories and recorded messages never carry over
// between cases.
struct JarRig {
  JarRig() {
    rig.speech_script.silent = true;
    conversation = rig.build();
    rig.attach(*conversation);
    Access::jar_mode(*conversation) = true;
    // t1 names the ball near his paws; one test replaces this line to put the ball in his mouth.
    Access::jar_state(*conversation) = u"mood=calm\nt1=ball near your paws";
    rig.sent.clear();
  }
  // Counts events still waiting in the jar-event queue, not the history.
  std::size_t pending() { return Access::jar_events(*conversation).size(); }
  // A reply to the human in flight, its first output `age` ms old (negative: none yet).
  void human_reply(std::string source = "text", double age = -1) {
    Access::start_reply(*conversation, "native:9");
    auto& reply = Access::active_reply(*conversation);
    reply.source = std::move(source);
    reply.human_text = u"look at this";
    // -1 stands for no output yet; otherwise the first output lies age ms before kNow.
    reply.first_output_time = age < 0 ? -1 : kNow - age;
  }
  // Ends the proactive reply the scripted brain streams, so the next one may start.
  void end_reply(double now) {
    rig.brain->wait_streamed();
    Access::pump(*conversation, now);
    // A reply the pump did not end is interrupted, so it cannot block the next proactive start.
    if (Access::has_active_reply(*conversation)) Access::interrupt(*conversation, "test", now);
  }
  // Reasons come back in the order the aborts were sent.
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
    // A held barge-in turn, which the event for a hidden jar must clear.
    Access::note_barge_in(*r.conversation, "turn-1", u"what");
    ASSERT_TRUE(Access::barge_in_turn(*r.conversation).has_value());
    Access::jar_visible(*r.conversation) = false;
    r.conversation->handle_jar_event(event(u"touch.slapped", u"e1"), kNow);
    EXPECT_FALSE(Access::barge_in_turn(*r.conversation).has_value());
    EXPECT_TRUE(Access::jar_events(*r.conversation).history().empty());
  }
  {
    JarRig r;  // a return just greeted
    // Quiet until one ms after the event, so the return falls inside the quiet minute.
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
    // The source is switched so that the second event is dropped only because of the sound quiet
    // time.
    Access::active_reply(*r.conversation).source = "proactive";
    Access::sound_quiet_until(*r.conversation) = kNow + 1;
    r.conversation->handle_jar_event(event(u"sound.snap", u"e2"), kNow);
    EXPECT_TRUE(Access::jar_events(*r.conversation).history().empty());
  }
}

TEST(JarEvents, EmptyIdGetsAFreshGuid) {
  JarRig r;
  Access::start_reply(*r.conversation, "native:3");  // nothing starts meanwhile
  r.conversation->handle_jar_event(event(u"sound.clap", u""), kNow);
  // Both events have empty ids. Each receives a fresh 36-character lowercase hex id with dashes
  // and no summoning: prefix.
  r.conversation->handle_jar_event(event(u"sound.clap", u""), kNow + 1);
  const auto& history = Access::jar_events(*r.conversation).history();
  ASSERT_EQ(history.size(), 2u) << "each gets its own id, so neither is taken for a repeat";
  for (const QueuedEvent& queued : history) {
    const std::string id = js_text::utf16_to_utf8(queued.id);
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.find("summoning:"), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
  EXPECT_NE(history[0].id, history[1].id);
}

TEST(JarEvents, QueueRules) {
  JarRig r;
  Access::start_reply(*r.conversation, "native:3");  // nothing starts meanwhile
  r.conversation->handle_jar_event(event(u"ball.followup", u"f1"), kNow);
  r.conversation->handle_jar_event(event(u"social.quiet", u"q1"), kNow);
  ASSERT_TRUE(Access::jar_events(*r.conversation).has_pending(u"ball.followup"));
  // A kicked ball clears the pending ball follow-up and the quiet spell.
  r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow + 1);
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending(u"ball.followup"));
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending(u"social.quiet")) << "the quiet spell is broken";
  r.conversation->handle_jar_event(event(u"social.quiet", u"q2"), kNow + 2);
  // action.completed leaves the second quiet spell pending.
  r.conversation->handle_jar_event(event(u"action.completed", u"a1"), kNow + 3);
  EXPECT_TRUE(Access::jar_events(*r.conversation).has_pending(u"social.quiet")) << "an action result does not break it";

  std::vector<std::u16string> keys;
  // Experience keys are event ids: the kick is one, while neither quiet spell is.
  for (const auto& experience : Access::experiences(*r.conversation)) keys.push_back(experience.key);
  EXPECT_NE(std::find(keys.begin(), keys.end(), u"k1"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), u"q1"), keys.end()) << "quiet spells are no experiences";
  EXPECT_EQ(std::find(keys.begin(), keys.end(), u"q2"), keys.end());
}

TEST(JarEvents, MealFinishedWithoutCompletion) {
  JarRig r;
  // The preparing fact marks a meal comment, which the finished event later names as its parent.
  const std::vector<EventFact> preparing{{u"preparing", true}};
  // Pending while a reply runs: the failed meal erases it.
  Access::start_reply(*r.conversation, "native:3");
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", preparing), kNow);
  ASSERT_TRUE(Access::jar_events(*r.conversation).has_pending_id(u"m1"));
  // completed carries the string "yes" rather than a boolean. MealRemark passes true and its
  // remark goes on. Here, by contrast, the pending comment is erased, an outcome is still stored,
  // and the later remark is stopped.
  JarEvent finished = event(u"meal.finished", u"f1", {{u"completed", std::u16string(u"yes")}});
  finished.parent = EventParent{u"m1", u""};
  r.conversation->handle_jar_event(finished, kNow + 10);
  EXPECT_FALSE(Access::jar_events(*r.conversation).has_pending_id(u"m1"));
  EXPECT_TRUE(Access::has_meal_outcome(*r.conversation, u"m1"));

  // The remark about it: stopped.
  Access::interrupt(*r.conversation, "test", kNow + 20);
  r.conversation->handle_jar_event(event(u"meal.comment", u"m2", preparing), kNow + 3000);
  // 80 ms after the comment, the remark reply exists for m2 but has sent no assistant_start.
  r.conversation->tick(kNow + 3080);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  EXPECT_EQ(Access::active_reply(*r.conversation).meal_id, u"m2");
  EXPECT_TRUE(of_type(r.rig, "assistant_start").empty()) << "a meal remark waits for the outcome";
  finished.id = u"f2";
  finished.parent = EventParent{u"m2", u""};
  r.conversation->handle_jar_event(finished, kNow + 3100);
  // The finished event whose parent is m2 ends the remark reply.
  EXPECT_FALSE(Access::has_active_reply(*r.conversation));
}

TEST(JarEvents, RibbonWithdrawnStopsARibbonReply) {
  JarRig r;
  r.conversation->handle_jar_event(event(u"ribbon.offered", u"r1"), kNow);
  // The offered ribbon starts a proactive reply 80 ms later.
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
    // Six proactive starts in the last minute turn off the early object interaction. Only kinds
    // that interrupt for their own reason abort the reply; the stroke does not.
    Access::proactive_starts(*r.conversation) = std::vector<double>(6, kNow - 1000);
    // A voice reply to the human whose first output is 5 s old.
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
    // Only the urgent food keeps playback, with a 60 ms stop delay.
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
      // For the balloon, the entry stays pending, marked interrupted, with a sentence added to its
      // fixed summary.
      const PendingEvent& pending = Access::jar_events(*r.conversation).pending().at(0);
      EXPECT_TRUE(pending.interrupted) << c.name;
      EXPECT_NE(pending.event.summary.find(u" The pop interrupted your reply."), std::u16string::npos) << c.name;
    }
  }
}

TEST(JarEvents, EarlyObjectInteraction) {
  // No output yet, or an age up to 3200 ms, counts as early; 3200.5 does not, so the bound is
  // inclusive.
  for (const double age : {-1.0, 3200.0, 3200.5}) {
    JarRig r;
    r.human_reply("text", age);
    r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow);
    const bool early = age <= 3200;
    EXPECT_EQ(r.abort_reasons(), early ? std::vector<std::string>{"early object interaction"} : std::vector<std::string>{})
        << age;
  }
}

TEST(JarEvents, ReturningHumanWithinTheQuietMinuteOnlyTeaches) {
  JarRig r;
  Access::human_return_quiet_until(*r.conversation) = kNow + 1;
  // life.last_event is updated even though the event is neither queued nor scheduled.
  r.conversation->handle_jar_event(event(u"human.returned", u"h1"), kNow);
  ASSERT_TRUE(Access::life(*r.conversation).last_event.has_value()) << "the life state learned of it";
  EXPECT_EQ(Access::life(*r.conversation).last_event->id, "h1");
  EXPECT_EQ(Access::proactive_due_at(*r.conversation), -1) << "no proactive check";
  // At kNow + 1 the quiet-until time is no longer in the future, so the same kind is queued.
  r.conversation->handle_jar_event(event(u"human.returned", u"h2"), kNow + 1);
  EXPECT_EQ(r.pending(), 1u) << "once the minute is over it is news again";
}

TEST(JarEvents, SoundCuesAroundTheReturnGreeting) {
  const struct {
    const char* name;
    std::function<void(Conversation&)> setup;
    bool dropped;
  } cases[] = {
      {"nothing around", [](Conversation&) {}, false},
      {"greeting queued", [](Conversation& c) { Access::queue_greeting(c, kNow - 100); }, true},
      {"greeting speaking",
       [](Conversation& c) {
         Access::start_reply(c, "native:3");
         // Source game_return makes the active reply count as the greeting speaking.
         Access::set_source(c, "game_return");
       },
       true},
      {"greeting just spoken",
       [](Conversation& c) { Access::set_last_exchange(c, "native:3", "game_return", u"", u"Back!", false, false); },
       true},
      {"return words just stored", [](Conversation& c) { Access::sound_quiet_until(c) = kNow + 1; }, true},
  };
  // Every setup but the first leaves a return greeting queued, speaking or just spoken, or sets
  // the sound quiet time, and each of these drops both the whistle and the snap.
  for (const auto& c : cases) {
    for (const char16_t* kind : {u"sound.whistle", u"sound.snap"}) {
      JarRig r;
      // A fresh rig per kind, so the first cue cannot affect the second.
      c.setup(*r.conversation);
      r.conversation->handle_jar_event(event(kind, u"s1"), kNow);
      EXPECT_EQ(Access::jar_events(*r.conversation).history().empty(), c.dropped)
          << c.name << " " << js_text::utf16_to_utf8(kind);
    }
  }
}

TEST(JarEvents, BalloonPopDropsTheReturnGreetingAndMood) {
  JarRig r;
  // Queued 100 ms before the event, so it is still waiting when the balloon pops.
  Access::queue_greeting(*r.conversation, kNow - 100);
  auto& back = Access::game_return(*r.conversation);
  back.angry = true;
  back.plain = true;
  back.item = u"a souvenir";
  Access::return_remark_mood_of(*r.conversation) = u"playful";
  ASSERT_TRUE(r.conversation->return_greeting_waiting());

  Access::start_reply(*r.conversation, "native:3");  // nothing starts meanwhile
  // The pop clears the queued greeting, the angry and plain flags, the item and the remark mood.
  r.conversation->handle_jar_event(event(u"balloon.popped", u"b1"), kNow);
  EXPECT_EQ(Access::queued_greeting(*r.conversation), nullptr);
  EXPECT_FALSE(back.angry);
  EXPECT_FALSE(back.plain);
  EXPECT_FALSE(back.item.has_value());
  EXPECT_TRUE(Access::return_remark_mood(*r.conversation).empty());
  // With the greeting gone, the next whistle is heard again.
  Access::active_reply(*r.conversation).source = "proactive";
  r.conversation->handle_jar_event(event(u"sound.whistle", u"s1"), kNow + 10);
  ASSERT_FALSE(Access::jar_events(*r.conversation).history().empty());
  EXPECT_EQ(Access::jar_events(*r.conversation).history().back().id, u"s1");
}

TEST(JarEvents, EarlyObjectInteractionConditions) {
  const struct {
    const char* name;
    std::function<void(Conversation&)> setup;
    bool early;
  } cases[] = {
      {"a fresh reply to the human", [](Conversation&) {}, true},
      {"six starts in the last minute",
       [](Conversation& c) { Access::proactive_starts(c) = std::vector<double>(6, kNow - 1000); }, false},
      {"five starts", [](Conversation& c) { Access::proactive_starts(c) = std::vector<double>(5, kNow - 1000); }, true},
      {"a proactive reply", [](Conversation& c) { Access::set_source(c, "proactive"); }, false},
      {"no human words", [](Conversation& c) { Access::active_reply(c).human_text.clear(); }, false},
      {"already acted", [](Conversation& c) { Access::active_reply(c).real_action = true; }, false},
      {"scripted", [](Conversation& c) { Access::active_reply(c).scripted = true; }, false},
      {"returned angry", [](Conversation& c) { Access::active_reply(c).returned_angry = true; }, false},
      {"came back betrayed", [](Conversation& c) { Access::game_return(c).after_betrayal = true; }, false},
      {"voice turn open", [](Conversation& c) { Access::voice_turn_open(c) = true; }, false},
      {"jar mode off", [](Conversation& c) { Access::jar_mode(c) = false; }, false},
      {"first output after now", [](Conversation& c) { Access::active_reply(c).first_output_time = kNow + 1; }, false},
  };
  for (const auto& c : cases) {
    JarRig r;
    // The base case is a voice_revision reply to the human with human words, 100 ms into its
    // output. Each other case breaks one condition; five starts in the minute still count as
    // early, six do not, and a first output later than now does not count.
    r.human_reply("voice_revision", 100);
    c.setup(*r.conversation);
    // snack.thrown takes the same early-interaction path as ball.kicked.
    r.conversation->handle_jar_event(event(u"snack.thrown", u"k1"), kNow);
    EXPECT_EQ(r.abort_reasons(), c.early ? std::vector<std::string>{"early object interaction"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(JarEvents, EarlyInteractionWordsPrecedeTheNextProactiveReply) {
  JarRig r;
  r.human_reply("text", -1);
  r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow);
  ASSERT_EQ(r.abort_reasons(), std::vector<std::string>{"early object interaction"});
  // The next proactive reply, 80 ms later, quotes the aborted reply's human words in its chat
  // suffix.
  r.conversation->tick(kNow + 80);
  const auto chats = r.rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].suffix.find("\nPRECEDING HUMAN WORDS (quoted context for this interaction): \"look at this\"\n"),
            std::string::npos)
      << chats[0].suffix;
}

// An interruption after the early interaction ends that exchange: its words are not quoted again.
TEST(JarEvents, InterruptionForgetsTheEarlyInteractionWords) {
  JarRig r;
  r.human_reply("text", -1);
  r.conversation->handle_jar_event(event(u"ball.kicked", u"k1"), kNow);
  ASSERT_EQ(r.abort_reasons(), std::vector<std::string>{"early object interaction"});
  // A barge-in interrupt after the early-interaction abort.
  Access::interrupt(*r.conversation, "barge_in", kNow + 10);
  r.conversation->tick(kNow + 80);
  const auto chats = r.rig.brain->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].suffix.find("PRECEDING HUMAN WORDS"), std::string::npos) << chats[0].suffix;
}

// --- proactive talk ---

// Proactive talk comes before the emotion appraisal in a pass: when both are due at once, he speaks
// and the appraisal waits until the jar is free again.
TEST(ProactiveTalk, SpeaksBeforeTheAppraisalDueInTheSamePass) {
  JarRig r;
  // A fresh emotion state so that an appraisal could be due; the clap schedules talk at kNow + 80.
  Access::emotions(*r.conversation) = EmotionState{};
  r.conversation->handle_jar_event(event(u"sound.clap", u"e1"), kNow);
  ASSERT_EQ(Access::proactive_due_at(*r.conversation), kNow + 80);
  ASSERT_TRUE(r.rig.brain->reviews.empty());
  // A single tick far past both due times starts the chat and requests no review.
  r.conversation->tick(kNow + 8000);
  EXPECT_EQ(r.rig.brain->chats().size(), 1u);
  EXPECT_TRUE(r.rig.brain->reviews.empty()) << "the appraisal waits for the reply";
}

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
    // The two events differ only in target, left then right.
    JarEvent first = event(c.kind, u"e1", c.facts);
    first.target = u"left";
    r.conversation->handle_jar_event(first, kNow);
    // The first reply starts 80 ms after the first event and is ended at kNow + 90.
    r.conversation->tick(kNow + 80);
    ASSERT_EQ(r.rig.brain->chats().size(), 1u) << c.name;
    r.end_reply(kNow + 90);
    JarEvent second = event(c.kind, u"e2", c.facts);
    second.target = u"right";
    r.conversation->handle_jar_event(second, kNow + 100);
    // The second event arrives at kNow + 100. A ball follow-up is then due 480 ms later, any other
    // kind 2480 ms later.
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
    // The oldest of the six starts is kNow - 50000. A plain event waits until that start is a
    // minute old, kNow + 10000, while the balloon and urgent hunger keep the usual 80 ms.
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
  // proactive_tick at +500 finds the reply still active and moves the due time 200 ms on, to kNow
  // + 700.
  r.conversation->proactive_tick(kNow + 500);
  EXPECT_EQ(Access::proactive_due_at(*r.conversation), kNow + 700);
  EXPECT_EQ(r.conversation->next_deadline(kNow + 500), kNow + 600) << "a reply is active: 100 ms polls first";
}

TEST(ProactiveTalk, IdleOpportunityIsAQuietChoice) {
  JarRig r;
  // An idle opportunity asks for an act only. The chat line ends with that instruction, allows 32
  // tokens and is not kept, and the brain_request is flagged quietChoice and proactive.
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
  // The appraisal message lists the idle event's id.
  EXPECT_EQ(of_type(r.rig, "event_appraisal").at(0)["eventIds"], nlohmann::json::array({"i1"}));
  EXPECT_EQ(of_type(r.rig, "user_message").at(0)["source"], "proactive");
}

TEST(ProactiveTalk, FollowupDroppedWhileTheBallIsInHisMouth) {
  JarRig r;
  // t1 now names the ball in his mouth, so the follow-up is dropped and no check is scheduled.
  Access::jar_state(*r.conversation) = u"mood=calm\nt1=the ball in your mouth";
  r.conversation->handle_jar_event(event(u"ball.followup", u"f1"), kNow);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(Access::proactive_due_at(*r.conversation), -1);
}

TEST(ProactiveTalk, RefusedStartIsReported) {
  JarRig r;
  // The brain double refuses the chat. The start fails with an error, no reply stays active, and
  // the pending events are dropped.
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
  // A greetingAngle of 1e300, -1e300 or 2.5 selects row 0 of greeting_styles, while 3 selects row
  // 3. The chat suffix must contain that row's text.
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

TEST(ProactiveTalk, WaitsForTheTranscriptOfAVoiceTurn) {
  const struct {
    const char* name;
    std::vector<const char*> turn;  // voice events of turn "v1", in order
    bool starts;
  } cases[] = {
      {"turn open", {"turn_open"}, false},
      {"closed, transcript still coming", {"turn_open", "turn_close"}, false},
      {"dropped", {"turn_open", "turn_close", "turn_drop"}, true},
      {"reset", {"turn_open", "turn_reset"}, true},
      // The repair absorbed the closed turn, so no transcript of its own follows.
      {"absorbed by a repair", {"turn_open", "turn_close", "turn_final_consumed"}, true},
  };
  for (const auto& c : cases) {
    JarRig r;
    // Voice messages for turn v1 arrive every 10 ms starting at kNow - 100, all before the event.
    double now = kNow - 100;
    for (const char* type : c.turn) {
      r.conversation->on_voice_message(nlohmann::json{{"type", type}, {"turnId", "v1"}}.dump(), now);
      now += 10;
    }
    // The clap arrives after the voice messages, with a proactive check due at kNow + 80.
    r.conversation->handle_jar_event(event(u"sound.clap", u"e1"), kNow);
    r.conversation->tick(kNow + 80);
    EXPECT_EQ(r.rig.brain->chats().size(), c.starts ? 1u : 0u) << c.name;
    if (!c.starts) {
      // Blocked at kNow + 80, the check moves 200 ms on to kNow + 280, and the event stays
      // pending.
      EXPECT_EQ(Access::proactive_due_at(*r.conversation), kNow + 280) << c.name << ": blocked, looks again in 200 ms";
      EXPECT_EQ(r.pending(), 1u) << c.name;
    }
  }
}

TEST(ProactiveTalk, ReplyCarriesItsHumanEventAsTheCueOfItsActions) {
  const struct {
    const char* name;
    std::vector<JarEvent> events;
    const char* cue;  // empty: none
  } cases[] = {
      {"a kicked ball", {event(u"ball.kicked", u"k1")}, "ball.kicked"},
      {"the first human event counts", {event(u"sound.clap", u"c1"), event(u"touch.stroked", u"s1"),
                                         event(u"music.started", u"m1")}, "touch.stroked"},
      {"no human event", {event(u"sound.clap", u"c1")}, ""},
  };
  for (const auto& c : cases) {
    JarRig r;
    Access::start_reply(*r.conversation, "native:1");  // the events gather meanwhile
    // The clap does not count as a human event. touch.stroked is the first one that does, so it
    // becomes the cue even with music arriving later.
    for (const JarEvent& e : c.events) r.conversation->handle_jar_event(e, kNow);
    // Ending the held reply lets the gathered events start a reply at kNow + 80.
    Access::interrupt(*r.conversation, "test", kNow + 1);
    r.conversation->tick(kNow + 80);
    ASSERT_TRUE(Access::has_active_reply(*r.conversation)) << c.name;
    const auto& context = Access::active_reply(*r.conversation).event_context;
    ASSERT_EQ(context.has_value(), *c.cue != '\0') << c.name;
    const std::string request_id = Access::active_reply(*r.conversation).request_id;
    if (context) {
      EXPECT_EQ(context->kind, c.cue) << c.name;
      // The cue's time is wall-clock, compared with clock_now(kNow) to within a second.
      EXPECT_NEAR(context->at, r.conversation->clock_now(kNow), 1000) << c.name << ": wall-clock arrival";
    }

    // The reply fetches the ball; the page reports it done.
    ResponseItem plan;
    plan.kind = ResponseItem::plan_found;
    plan.plan = ReplyPlan{};
    // The plan's first action is code F on target t1, which the action_result then reports
    // completed.
    plan.plan->first = ReplyAction{u"F", u"t1"};
    Access::stream(*r.conversation, {plan}, kNow + 100);
    r.conversation->on_page_message(
        nlohmann::json{{"type", "action_result"}, {"requestId", request_id}, {"status", "completed"}, {"code", "F"},
                       {"target", "t1"}}
            .dump(),
        kNow + 2000);
    bool learned = false;
    for (const auto& [key, disposition] : Access::life(*r.conversation).dispositions) {
      // A learned activity shows up in a disposition as ritual:<cue>:F:t1. With no cue, the search
      // for ritual::F:t1 must fail.
      learned = learned || disposition.dump().find(std::string("ritual:") + c.cue + ":F:t1") != std::string::npos;
    }
    EXPECT_EQ(learned, *c.cue != '\0') << c.name << ": a shared activity is learned only from a cue";
  }
}

TEST(ProactiveTalk, HumanReplyCarriesTheLifeStatesLastEvent) {
  JarRig r;
  Access::life(*r.conversation).last_event = LastEvent{"bowl.filled", "w1", 1234};
  // accept_human_turn copies the life state's last event into the reply's event context unchanged,
  // its time included.
  r.conversation->accept_human_turn(u"Here is your dinner.", 0, "text", kNow);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  const auto& context = Access::active_reply(*r.conversation).event_context;
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->kind, "bowl.filled");
  EXPECT_EQ(context->id, "w1");
  EXPECT_EQ(context->at, 1234);
}

TEST(ProactiveTalk, StartCancelsAPendingAppraisal) {
  JarRig r;
  // An experience from a minute earlier gives the appraisal something to review.
  Access::add_experience(*r.conversation, u"x1", u"sound.clap: a clap", kNow - 60000);
  Access::emotions(*r.conversation) = EmotionState{};
  // appraise at kNow - 100 leaves a review pending when the clap arrives.
  r.conversation->appraise(kNow - 100);
  ASSERT_TRUE(Access::appraisal_pending(*r.conversation));
  r.conversation->handle_jar_event(event(u"sound.clap", u"e1"), kNow);
  // The reply starts at kNow + 80, and starting it cancels the pending review.
  r.conversation->tick(kNow + 80);
  ASSERT_EQ(r.rig.brain->chats().size(), 1u);
  EXPECT_FALSE(Access::appraisal_pending(*r.conversation));
  EXPECT_EQ(r.rig.brain->cancelled_reviews.size(), 1u);
  // The cancellation is reported to the page as an appraisal status with outcome cancelled.
  EXPECT_EQ(of_type(r.rig, "emotion_appraisal_status").back()["outcome"], "cancelled");
}

TEST(MealRemark, WaitsForTheOutcomeAndTheQuietPage) {
  JarRig r;
  // The brain double streams this single piece for the remark.
  r.rig.brain_script.pieces = {"<warmly> Smells like dinner."};
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", {{u"preparing", true}}), kNow);
  // The remark reply exists 80 ms after the comment, though nothing has been shown yet.
  r.conversation->tick(kNow + 80);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  r.rig.brain->wait_streamed();
  Access::pump(*r.conversation, kNow + 100);
  // Pumped items are held back while the meal has no outcome.
  EXPECT_TRUE(of_type(r.rig, "assistant_delta").empty()) << "held back";

  Access::page_playing(*r.conversation) = true;
  JarEvent finished = event(u"meal.finished", u"f1", {{u"completed", true}});
  finished.parent = EventParent{u"m1", u""};
  // The outcome is known, but the page is still playing, so nothing starts yet.
  r.conversation->handle_jar_event(finished, kNow + 1000);
  EXPECT_TRUE(of_type(r.rig, "assistant_start").empty()) << "waits while the page plays";
  Access::page_playing(*r.conversation) = false;
  // meal_remark_tick with the page quiet sends the user message, the start and the held deltas.
  r.conversation->meal_remark_tick(kNow + 1500);
  EXPECT_EQ(of_type(r.rig, "user_message").size(), 1u);
  EXPECT_EQ(of_type(r.rig, "assistant_start").size(), 1u);
  EXPECT_FALSE(of_type(r.rig, "assistant_delta").empty()) << "the held items stream";
}

TEST(MealRemark, ExpiresThirtySecondsAfterTheMeal) {
  JarRig r;
  // The remark reply starts 80 ms after the comment at kNow.
  r.conversation->handle_jar_event(event(u"meal.comment", u"m1", {{u"preparing", true}}), kNow);
  r.conversation->tick(kNow + 80);
  ASSERT_TRUE(Access::has_active_reply(*r.conversation));
  // The expiry falls 30000 ms after the comment at kNow, and next_deadline names that exact time
  // once it is near.
  EXPECT_EQ(r.conversation->next_deadline(kNow + 29990), kNow + 30000);
  r.conversation->tick(kNow + 29999);
  EXPECT_TRUE(Access::has_active_reply(*r.conversation));
  // At kNow + 30000 the remark expires, so reaching the bound is enough; it need not be passed.
  r.conversation->tick(kNow + 30000);
  EXPECT_FALSE(Access::has_active_reply(*r.conversation)) << "meal remark expired";
}

}  // namespace
}  // namespace pimlet
