/*
 * These tests drive the companion runtime's handling of human utterances end to end. Each case
 * builds a fresh rig and probe, usually through live(), then feeds utterances built by from() to
 * human_utterance with a millisecond timestamp. The checks read three things: the messages the rig
 * captured in sent (filtered by of_type or listed by types()), the probe's own state (active
 * reply, chats, binds, action batch, counters), and the records in the conversation's memory
 * store. A world snapshot has to be loaded before speaking, since the gate test shows that without
 * one nothing is sent and no serial is used.
 */
#include "game/host/companion_runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation/conversation.h"
#include "game/scenes/visits/game_visit.h"
#include "memory/cached_memory_store.h"
#include "tests/support/companion_runtime_rig.h"
#include "tests/support/world_snapshot_builder.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

using test::CompanionRuntimeProbe;
using test::CompanionRuntimeRig;
using test::WorldSnapshotBuilder;
using Json = nlohmann::json;
using test::of_type;
using OrderedJson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Passed to bind_by_name and used as the binder's error text; when binding throws, the spoken line
// is a fixed phrase and this text comes back as the metrics reason.
constexpr const char* kGone = "Target is no longer present.";

// Builds the snapshot message for sequence seq and feeds it to the world, asserting that the
// update was accepted; a later call with a higher seq replaces the scene, as the pointing test
// does with seq 2 and then 3.
void load_world(CompanionRuntimeProbe& runtime, WorldSnapshotBuilder world = {}, std::int64_t seq = 1,
                OrderedJson focus = nullptr) {
  OrderedJson message = world.message(seq);
  // A null focus leaves the builder's message untouched; the pointing test passes a lookTarget
  // with rayHit here.
  if (!focus.is_null()) message["focus"] = std::move(focus);
  ASSERT_TRUE(runtime.world.update(std::move(message)));
}

// A web-game runtime in a loaded world that answers the utterances it is handed.
std::unique_ptr<CompanionRuntimeProbe> live(CompanionRuntimeRig& rig) {
  auto runtime = rig.build(CompanionRuntimeRig::options());
  runtime->real_utterances = true;
  // The default snapshot uses sequence 1, so later loads in a test must use 2, 3 and so on.
  load_world(*runtime);
  return runtime;
}

// Sources used below are voice, voice_revision, text, event and sound; for sounds and events the
// reason names what happened, such as whistle or strike.
GameRuntime::Utterance from(std::string source, std::optional<std::string> turn_id = std::nullopt,
                            std::optional<std::string> reason = std::nullopt) {
  GameRuntime::Utterance utterance;
  utterance.source = std::move(source);
  utterance.turn_id = std::move(turn_id);
  utterance.reason = std::move(reason);
  return utterance;
}

// The one fast line said, or "(none)".
std::string fast_line(const CompanionRuntimeRig& rig) {
  const std::vector<Json> done = of_type(rig, "assistant_done");
  // Reports the count instead of a line when there isn't exactly one assistant_done, e.g. "(2
  // lines)" or "(0 lines)", so a failed expectation shows how many were sent.
  return done.size() == 1 ? done[0].value("text", "") : "(" + std::to_string(done.size()) + " lines)";
}

// Linear scan by key; the returned pointer points into the store's records, so it is fetched again
// after each later utterance rather than kept.
const MemoryRecord* memory_of(CompanionRuntimeRig& rig, const std::u16string& key) {
  for (const MemoryRecord& record : rig.conversation->memory_store().records) {
    if (record.key == key) return &record;
  }
  return nullptr;
}

// --- what decides the outcome ---

TEST(CompanionUtterance, ChatterPreferenceIsAnsweredWithoutTheBrain) {
  // Each case starts from quiet_before and says whether the phrase is taken as a bare chatter
  // preference, and which line is spoken if so.
  struct Case {
    const char* text;
    bool quiet_before;
    std::optional<bool> quiet_after;  // none: no preference, the brain answers
    const char* line;
  } cases[] = {
      {"quiet", false, true, "All right."},
      {"Quiet.", false, true, "All right."},
      {"  Pimlet, please be quiet!  ", false, true, "All right."},
      {"PIMLET PLEASE STOP TALKING", false, true, "All right."},
      {"no more chatter?!", false, true, "All right."},
      {"talk again", true, false, "I will keep an eye out."},
      {"Pimlet, you can speak again.", true, false, "I will keep an eye out."},
      {"be quiet now", false, std::nullopt, ""},
      {"please talk again to me", true, std::nullopt, ""},
  };
  // A new rig per case keeps the flag, the captured messages and the chats of one case from
  // leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    runtime->set_carried_flag(c.quiet_before);
    runtime->human_utterance(c.text, from("voice", "T1"), 2000);
    // value_or makes the non-preference cases expect the flag to stay as it was before.
    EXPECT_EQ(runtime->carried_flag(), c.quiet_after.value_or(c.quiet_before));
    // A recognised preference is answered by a single fast line, with no brain chat and no
    // binding; anything else opens exactly one chat.
    if (c.quiet_after) {
      EXPECT_EQ(fast_line(rig), c.line);
      EXPECT_EQ(of_type(rig, "assistant_done")[0]["metrics"]["reason"], "chatter preference");
      EXPECT_TRUE(runtime->chats.empty());
      EXPECT_TRUE(runtime->binds.empty());
    } else {
      EXPECT_EQ(runtime->chats.size(), 1u);
    }
  }
}

TEST(CompanionUtterance, AStopRequestEndsThePlayingReplyAndOpensNone) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->human_utterance("tell me a story", from("voice", "T1"), 2000);
  ASSERT_TRUE(runtime->active);
  const std::string playing_id = runtime->active->request_id;
  // Marks the first reply as playing with a victory owed, so the stop has something to end.
  runtime->playing = true;
  runtime->victory_owed = true;
  // Taken so the test can show the stop request opens no turn and uses no serial.
  const std::uint64_t serial = runtime->serial_counter;
  rig.sent.clear();

  runtime->human_utterance("That's enough.", from("voice", "T2"), 3000);
  EXPECT_FALSE(runtime->active);
  EXPECT_FALSE(runtime->turn);
  EXPECT_FALSE(runtime->victory_owed);
  EXPECT_EQ(runtime->last_human_speech_at, 3000);
  EXPECT_EQ(runtime->serial_counter, serial);
  // The stop announces speaking, aborts the playing request by id and then stops playback twice,
  // both times with reason "speech stop".
  EXPECT_EQ(rig.types(), (Strings{"assistant_speaking", "assistant_abort", "playback_stop", "playback_stop"}));
  EXPECT_EQ(rig.sent[1]["reason"], "speech stop");
  EXPECT_EQ(rig.sent[1]["requestId"], playing_id);
  EXPECT_EQ(rig.sent[3]["reason"], "speech stop");
  // Still the single chat from the story request; the stop added none.
  EXPECT_EQ(runtime->chats.size(), 1u);
}

TEST(CompanionUtterance, ThePlannerDecidesBetweenActionsAReadyLineAndTheBrain) {
  struct Case {
    const char* what;
    const char* text;
    std::string source;
    bool bind_throws;
    bool planned;      // the steps reached binding
    const char* line;  // said without the brain; empty when the brain answers
  } cases[] = {
      {"a command", "sit", "voice", false, true, ""},
      {"a throw is never planned", "I threw the stick, sit", "voice", false, false, ""},
      {"a binding that throws", "sit", "voice", true, true, "That target is no longer available."},
      {"an event", "sit", "event", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // Installs the support binder that works by name, with kGone as its argument.
    test::bind_by_name(*runtime, kGone);
    if (c.bind_throws) {
      // With no binder and bind_error set, binding fails with kGone, which the case expects as the
      // reason.
      runtime->binder = nullptr;
      runtime->bind_error = kGone;
    }
    runtime->human_utterance(c.text, from(c.source, "T1"), 2000);
    EXPECT_EQ(!runtime->binds.empty(), c.planned);
    // An empty line means the brain answers, so the checks fall through to the chat and the
    // planner flags.
    if (*c.line != '\0') {
      EXPECT_EQ(fast_line(rig), c.line);
      EXPECT_EQ(of_type(rig, "assistant_done")[0]["metrics"]["reason"], kGone);
      EXPECT_TRUE(runtime->chats.empty());
      EXPECT_FALSE(runtime->action_batch);
      continue;
    }
    ASSERT_EQ(runtime->chats.size(), 1u);
    ASSERT_TRUE(runtime->active);
    // planner_dispatched matches whether any binding happened: true for a plain command, false for
    // a throw or an event.
    EXPECT_EQ(runtime->active->planner_dispatched, c.planned);
    if (c.planned) {
      ASSERT_EQ(of_type(rig, "companion_actions").size(), 1u);
      EXPECT_EQ(runtime->active->action_turn_id, "T1");
      // When dispatched, the planner note tells the brain the command has already been sent, and
      // the world event log records the request.
      EXPECT_NE(runtime->active->planner_note.find(u"CURRENT COMMAND ALREADY DISPATCHED"), std::u16string::npos);
      EXPECT_EQ(runtime->world.events().back(), u"Human requested: sit");
    } else {
      EXPECT_TRUE(of_type(rig, "companion_actions").empty());
    }
  }
}

TEST(CompanionUtterance, APlanWithAReadyReplyIsSpokenWithoutTheBrain) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // Play dead is refused without trust: the plan carries its own line.
  for (NamedLevel& level : runtime->emotions) {
    // Trust at zero makes play dead refuse with a prepared line.
    if (level.name == u"trust") level.level = 0;
  }
  // Nothing is bound, yet one bind attempt is still recorded below, and the plan's own line is
  // spoken with no chat.
  runtime->bound = Json::array();
  runtime->human_utterance("play dead", from("voice", "T1"), 2000);
  ASSERT_EQ(runtime->binds.size(), 1u);
  EXPECT_TRUE(runtime->chats.empty());
  EXPECT_EQ(fast_line(rig), "Not in the mood.");
  EXPECT_EQ(of_type(rig, "assistant_done")[0]["metrics"]["reason"], "play dead mood check");
}

TEST(CompanionUtterance, HeardSoundsUseTheirOwnBlockAndStayOutOfTheVisit) {
  struct Case {
    const char* reason;
    const char16_t* event;
    const char16_t* block;
  } cases[] = {
      {"whistle", u"Human whistled for Pimlet.", u"HEARD, NOT SAID: the human just whistled"},
      {"snap", u"Human snapped their fingers for Pimlet.", u"HEARD, NOT SAID: the human just snapped their fingers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // A visit sharing the conversation's memory store, used to check what does and doesn't reach
    // its shared conversation.
    runtime->visit = std::make_shared<game::GameVisit>(rig.conversation->memory_store(), game::VisitHooks{});
    test::bind_by_name(*runtime, kGone);
    // A sound with no turn id; the reason picks the world event and the heard-sound block.
    runtime->human_utterance("follow me", from("sound", std::nullopt, c.reason), 2000);
    EXPECT_EQ(runtime->world.events().back(), c.event);
    ASSERT_TRUE(runtime->active);
    // Offset 1 means the block follows one leading character at the very start of the planner
    // note; the note is printed on failure.
    EXPECT_EQ(runtime->active->planner_note.find(c.block), 1u) << js_text::to_utf8(runtime->active->planner_note);
    EXPECT_TRUE(runtime->visit->shared_conversation.empty());

    // A plain text utterance is then recorded once in the visit, showing that only the sound was
    // kept out.
    runtime->human_utterance("good morning to you", from("text"), 3000);
    EXPECT_EQ(runtime->visit->shared_conversation.size(), 1u);
  }
}

// --- the gate, the turn and the reply record ---

TEST(CompanionUtterance, TheGateDropsWhatCannotBeAnswered) {
  struct Case {
    const char* what;
    std::string text;
    bool loaded;
    bool world;
  } cases[] = {
      {"blank", " \t\n ", true, true},
      {"not ready", "hello", false, true},
      {"no world yet", "hello", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    // Built without live() so the world can be left unloaded in one case.
    auto runtime = rig.build(CompanionRuntimeRig::options());
    runtime->real_utterances = true;
    if (c.world) load_world(*runtime);
    // Set after loading, so "not ready" has a world but a false loaded flag.
    runtime->world_loaded = c.loaded;
    runtime->human_utterance(c.text, from("voice", "T1"), 2000);
    // A dropped utterance sends nothing, uses no serial, leaves the context stale and prepares no
    // turn.
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(runtime->serial_counter, 0u);
    EXPECT_TRUE(runtime->context_stale);
    EXPECT_TRUE(runtime->prepared_turns.empty());
  }
}

TEST(CompanionUtterance, OnlyEventsPassProtectedSpeechAndTheyCutItOff) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  GameRuntime::Utterance strike = from("event", std::nullopt, "strike");
  // A protected event reply must not be cut off by ordinary speech.
  strike.protect = true;
  runtime->human_utterance("WORLD EVENT (not a human command). Blow 1 of 4.", strike, 2000);
  ASSERT_TRUE(runtime->active);
  ASSERT_TRUE(runtime->speech_protected());
  const std::string protected_id = runtime->active->request_id;
  rig.sent.clear();

  // A voice line during protected speech is dropped silently: nothing is sent and the active
  // request is unchanged.
  runtime->human_utterance("hello there", from("voice", "T1"), 2500);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(runtime->active->request_id, protected_id);

  // A second event does get through, aborts the protected request as "superseded" and starts a new
  // reply from the event source.
  runtime->human_utterance("WORLD EVENT (not a human command). The gate opened.", from("event"), 3000);
  const std::vector<Json> aborted = of_type(rig, "assistant_abort");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0]["reason"], "superseded");
  EXPECT_EQ(aborted[0]["requestId"], protected_id);
  ASSERT_TRUE(runtime->active);
  EXPECT_NE(runtime->active->request_id, protected_id);
  EXPECT_EQ(runtime->active->source, "event");
  EXPECT_FALSE(runtime->speech_protected());
  // An event leaves the prepared context alone.
  EXPECT_TRUE(of_type(rig, "runtime_log").empty());
}

TEST(CompanionUtterance, TextIsTrimmedAndCutNeverRefused) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string answered;
  } cases[] = {
      {"2000 units", std::u16string(2000, u'a'), std::u16string(1600, u'a')},
      {"white space around", u"\u00a0 tell me more \t\n", u"tell me more"},
      // A cut inside a surrogate pair would leave half a character behind.
      {"pair at the cut", std::u16string(1599, u'a') + u"\U0001F436" + u"bbb", std::u16string(1599, u'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // Sent as UTF-8 and compared in UTF-16 against the active utterance and the logged text.
    runtime->human_utterance(js_text::to_utf8(c.text), from("text"), 2000);
    ASSERT_TRUE(runtime->active);
    EXPECT_EQ(runtime->active->utterance, c.answered);
    EXPECT_EQ(of_type(rig, "runtime_log")[0]["text"], js_text::to_utf8(c.answered));
  }
}

TEST(CompanionUtterance, TurnAndRequestIdsComeFromTheSerial) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // With the serial at 40, the next utterance takes 41 for its turn id and 42 for its request id.
  runtime->serial_counter = 40;
  // Records turn V9 as closed at 1500, which the later voice utterance picks up through
  // closed_turn_id.
  runtime->voice_turn({{"turnId", "V9"}}, 1500);

  runtime->human_utterance("hello", from("text"), 2000);
  ASSERT_TRUE(runtime->active);
  // A text turn gets a made-up id from the serial and no closed time, so its start message carries
  // no turnId or closedAt and its log turnId is null.
  EXPECT_EQ(runtime->active->turn_id, "text-41");
  EXPECT_EQ(runtime->active->request_id, "game:42");
  EXPECT_FALSE(runtime->active->turn_closed_at);
  Json start = of_type(rig, "assistant_start").back();
  EXPECT_FALSE(start.contains("turnId"));
  EXPECT_FALSE(start.contains("closedAt"));
  EXPECT_EQ(start["requestId"], "game:42");
  EXPECT_EQ(of_type(rig, "runtime_log").back()["turnId"], nullptr);

  GameRuntime::Utterance voice = from("voice", "V10");
  voice.closed_turn_id = "V9";
  voice.temperature = 0.9;
  // The voice turn keeps its own id V10, takes V9's close time 1500 and carries the temperature
  // override.
  runtime->human_utterance("hello again", voice, 2500);
  EXPECT_EQ(runtime->active->turn_id, "V10");
  EXPECT_EQ(runtime->active->closed_turn_id, "V9");
  EXPECT_EQ(runtime->active->turn_closed_at, 1500);
  EXPECT_EQ(runtime->active->temperature_override, 0.9);
  start = of_type(rig, "assistant_start").back();
  EXPECT_EQ(start["turnId"], "V10");
  EXPECT_EQ(start["closedTurnId"], "V9");
  EXPECT_EQ(start["closedAt"], 1500);
  // The log is keyed by the closed turn V9, not the new turn V10.
  EXPECT_EQ(of_type(rig, "runtime_log").back()["turnId"], "V9");
}

TEST(CompanionUtterance, ARevisionBindingTheRunningFetchKeepsTheBatch) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  // Whatever was asked, the binder names the fetch of the same thing.
  runtime->bound = Json::array({{{"id", "dog_fetch"}, {"targetId", "player"}, {"arguments", Json::object()}}});
  runtime->human_utterance("sit", from("voice", "T1"), 2000);
  ASSERT_TRUE(runtime->action_batch);
  EXPECT_EQ(runtime->action_batch->revision_generation, 1u);
  ASSERT_EQ(of_type(rig, "companion_actions").size(), 1u);
  rig.sent.clear();

  // A revision of T1 that binds the same running fetch counts as a repeat and continues, with no
  // cancel, no new actions and the batch still at generation 1.
  runtime->human_utterance("sit", from("voice_revision", "T1"), 2600);
  ASSERT_TRUE(runtime->active);
  EXPECT_EQ(runtime->active->repeat_count, 2u);
  EXPECT_EQ(runtime->active->dispatch_mode, "continuing");
  EXPECT_TRUE(of_type(rig, "companion_actions_cancel").empty());
  EXPECT_TRUE(of_type(rig, "companion_actions").empty());
  ASSERT_TRUE(runtime->action_batch);
  EXPECT_EQ(runtime->action_batch->revision_generation, 1u);
  EXPECT_NE(runtime->active->planner_note.find(u"COMMAND REPEAT: continuing"), std::u16string::npos);

  // A revision that binds another action replaces the batch under its own generation.
  runtime->bound = Json::array({{{"id", "dog_sit"}, {"targetId", "player"}, {"arguments", Json::object()}}});
  // Binding a different action cancels with reason "new action", reporting generation 2, and the
  // new batch takes generation 3.
  runtime->human_utterance("sit", from("voice_revision", "T1"), 3200);
  EXPECT_EQ(runtime->active->dispatch_mode, "");
  const std::vector<Json> cancelled = of_type(rig, "companion_actions_cancel");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["reason"], "new action");
  EXPECT_EQ(cancelled[0]["beforeRevisionGeneration"], 2);
  EXPECT_EQ(runtime->action_batch->revision_generation, 3u);
  EXPECT_EQ(of_type(rig, "companion_actions").back()["revisionGeneration"], 3);
}

TEST(CompanionUtterance, RevisionCountsKeepTheMostRecentTurns) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  runtime->human_utterance("hello", from("voice", "A"), 2000);
  // A plus B0 to B62 makes 64 tracked turns, filling the table.
  for (int i = 0; i < 63; ++i) runtime->human_utterance("hello", from("voice", "B" + std::to_string(i)), 2000 + i);
  // Revising A marks it as heard again, so it is no longer the oldest entry.
  runtime->human_utterance("hello", from("voice_revision", "A"), 3000);
  EXPECT_EQ(runtime->active->repeat_count, 2u);
  // The 65th turn pushes out the least recently heard one, not the turn still being revised.
  runtime->human_utterance("hello", from("voice", "C"), 3100);
  EXPECT_EQ(runtime->turn_repeats.size(), 64u);
  EXPECT_FALSE(runtime->turn_repeats.contains("B0"));
  runtime->human_utterance("hello", from("voice_revision", "A"), 3200);
  EXPECT_EQ(runtime->active->repeat_count, 3u);
}

// --- pointing and the companion's questions ---

TEST(CompanionUtterance, ShortFollowUpsAboutThePointedThing) {
  struct Case {
    const char* what;
    double after_ms;
    bool moved;
    bool followup;
  } cases[] = {
      {"20 s later", 20000, false, true},
      {"30 s later", 30000, false, true},
      {"31 s later", 31000, false, false},
      {"in another scene", 20000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // Focus on a stone hit by the ray, loaded as snapshot 2 so the log's snapshotSeq can be
    // checked.
    OrderedJson focus = {{"lookTarget", {{"id", "stone"}, {"name", "Stone"}, {"kind", "item"}}}, {"rayHit", true}};
    load_world(*runtime, WorldSnapshotBuilder(), 2, focus);
    runtime->human_utterance("what is that?", from("voice", "T1"), 2000);
    // The first question is logged as a fresh pointing with the target, rayHit and seq, without a
    // raw ray, and it sets the anchor.
    ASSERT_TRUE(runtime->pointing_anchor);
    Json log = of_type(rig, "runtime_log").back();
    EXPECT_EQ(log["pointingFollowup"], false);
    EXPECT_EQ(log["target"]["name"], "Stone");
    EXPECT_EQ(log["rayHit"], true);
    EXPECT_FALSE(log.contains("ray"));
    EXPECT_EQ(log["snapshotSeq"], 2);
    // Loading a new scene as seq 3 breaks the link to the pointed thing.
    if (c.moved) load_world(*runtime, WorldSnapshotBuilder().scene("cave", "the cave"), 3);

    // A short follow-up counts only within 30 s and in the same scene: 20 s and 30 s keep it, 31 s
    // or another scene drop it and clear the anchor.
    runtime->human_utterance("Now?", from("voice", "T2"), 2000 + c.after_ms);
    log = of_type(rig, "runtime_log").back();
    EXPECT_EQ(log["pointingFollowup"], c.followup);
    EXPECT_EQ(runtime->active->pointing_followup, c.followup);
    EXPECT_EQ(runtime->pointing_anchor.has_value(), c.followup);
  }
}

TEST(CompanionUtterance, OnlyARealAnswerToTheCompanionsQuestionIsRemembered) {
  struct Case {
    const char* text;
    bool remembered;
  } cases[] = {
      {"the mountains by the sea", true}, {"mountains", false},  {"maybe the sea?", false},
      {"why do you ask", false},          {"never mind", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CompanionRuntimeRig rig;
    auto runtime = live(rig);
    // The question holds quotes, which must come out escaped in the stored memory text.
    game::SocialMoment asked{"social_opening", "favourite_place", u"Where do you like to \"wander\"?"};
    runtime->social->mark_social_opening(asked, 1500);
    runtime->human_utterance(c.text, from("voice", "T1"), 2000);
    const MemoryRecord* memory = memory_of(rig, u"world:game:social:favourite_place");
    // Only a full answer is stored under the question's key and added to answered_questions; a
    // single word, a question back or a dismissal is not.
    EXPECT_EQ(memory != nullptr, c.remembered);
    EXPECT_EQ(runtime->answered_questions.size(), c.remembered ? 1u : 0u);
    // In every case the companion no longer has an open question once the human has replied.
    EXPECT_FALSE(runtime->social->asked_question());
    if (memory != nullptr) {
      EXPECT_EQ(memory->text, u"Pimlet asked: \"Where do you like to \\\"wander\\\"?\" The human answered: \"" +
                                  js_text::to_utf16(c.text) + u"\"");
    }
  }
}

TEST(CompanionUtterance, ARevisionThatNoLongerAnswersWithdrawsTheAnswer) {
  CompanionRuntimeRig rig;
  auto runtime = live(rig);
  game::SocialMoment asked{"social_opening", "favourite_place", u"Where do you like to wander?"};
  runtime->social->mark_social_opening(asked, 1500);
  runtime->human_utterance("the mountains by the sea", from("voice", "T1"), 2000);
  ASSERT_EQ(runtime->answered_questions.size(), 1u);

  // Revising the answer turn into a dismissal overwrites the stored record with a withdrawal
  // instead of removing it.
  runtime->human_utterance("never mind", from("voice_revision", "T1"), 2500);
  const MemoryRecord* memory = memory_of(rig, u"world:game:social:favourite_place");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->text, u"The previously recorded answer to \"Where do you like to wander?\"" +
                              js_text::to_utf16(catalog_text(24)));
  // An appraised revision does not count as an answer either.
  runtime->appraisal = PraiseScoldCue{};
  runtime->human_utterance("the mountains by the sea", from("voice_revision", "T1"), 3000);
  EXPECT_EQ(memory_of(rig, u"world:game:social:favourite_place")->text.find(u"The previously"), 0u);
  // Three appraisal entries exist after the three utterances, and the third belongs to the revised
  // turn T1.
  ASSERT_EQ(runtime->appraisals.size(), 3u);
  EXPECT_EQ(runtime->appraisals[2].turn_id, "T1");
}

}  // namespace
}  // namespace pimlet
