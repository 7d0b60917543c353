/*
 * Tests TraitEngine, which holds a JSON trait state, a personality block text and a list of
 * evidence items drawn from game events. fresh_engine builds an engine from no stored text and
 * then calls initialize. stored_engine instead hands the constructor a schema version 3 record and
 * items, and never calls initialize. The cases cover how initialize derives starting traits, how
 * damaged or old stored text is read, how add_evidence and the note methods filter, space, trim
 * and cap evidence, and how pending_evidence and review_due pick what a review sees and when one
 * may run.
 */
#include "memory/trait_engine.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "life/emotion_words.h"
#include "memory/trait_state.h"
#include "text/js_string.h"
#include "text/json_parse.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Base time that every evidence and schedule case offsets from.
constexpr double T = 1.7e12;

Json parse(const std::string& text) { return parse_json<Json>(text); }

EvidenceItem item(std::u16string id, double at, std::u16string kind, std::u16string text = u"something happened") {
  return {std::move(id), at, std::move(kind), std::move(text), 0};
}

// A NaN attachment gives the same starting traits as the default, with playerAttachment 0.08.
TraitEngine fresh_engine() {
  TraitEngine engine("", {});
  engine.initialize(kNaN);
  return engine;
}

// Extra members are spliced in after schemaVersion, so a case can supply a cursor, a retry time or
// active times.
TraitEngine stored_engine(std::vector<EvidenceItem> items, const std::string& members = "") {
  std::string text = R"({"schemaVersion":3)" + (members.empty() ? "" : "," + members) + "}";
  return TraitEngine(text, std::move(items));
}

std::vector<std::string> ids(const std::vector<EvidenceItem>& items) {
  std::vector<std::string> out;
  for (const EvidenceItem& e : items) out.push_back(js_text::to_utf8(e.id));
  return out;
}

// Until initialize runs or stored state exists, the state is null. add_evidence is ignored, a
// review is never due even when forced, and defer_review does not create a state.
TEST(TraitEngineState, ConstructionAndInitialisation) {
  TraitEngine none("", {});
  EXPECT_TRUE(none.state.is_null());
  EXPECT_TRUE(none.block_text.empty());
  EXPECT_EQ(none.attachment, 0);
  EXPECT_EQ(none.next_sequence, 1u);
  none.add_evidence(u"a", u"conversation", u"said hi", T);
  EXPECT_TRUE(none.evidence.empty());
  EXPECT_FALSE(none.review_due(T, true));
  none.defer_review(T);
  EXPECT_TRUE(none.state.is_null());

  struct Case {
    double given, attachment, shame, comfort, resentment;
  };
  // Non-finite input gives the 0.08 default, and the ends 0 and 1 come out as 0.05 and 0.95. All
  // four rows fit shame = 0.78 - 0.65a, comfort = 0.12 + 0.7a and resentment = 0.55 - 0.4a. For
  // example, at a = 0.08 they give 0.728, 0.176 and 0.518.
  const Case cases[] = {
      {kNaN, 0.08, 0.728, 0.176, 0.518},
      {std::numeric_limits<double>::infinity(), 0.08, 0.728, 0.176, 0.518},
      {1, 0.95, 0.1625, 0.785, 0.17},
      {0, 0.05, 0.7475, 0.155, 0.53},
  };
  for (const Case& c : cases) {
    TraitEngine engine("", {});
    engine.initialize(c.given);
    const Json& traits = engine.state["traits"];
    EXPECT_NEAR(traits["playerAttachment"].get<double>(), c.attachment, 1e-12) << c.given;
    EXPECT_NEAR(traits["dogInstinctShame"].get<double>(), c.shame, 1e-12) << c.given;
    EXPECT_NEAR(traits["privatePraiseComfort"].get<double>(), c.comfort, 1e-12) << c.given;
    EXPECT_NEAR(traits["commandResentment"].get<double>(), c.resentment, 1e-12) << c.given;
    EXPECT_EQ(engine.attachment, traits["playerAttachment"].get<double>());
    EXPECT_EQ(engine.praise_comfort, traits["privatePraiseComfort"].get<double>());
    EXPECT_EQ(engine.state["activeMs"], 0);
    EXPECT_EQ(engine.state["lastReviewActiveMs"], 0);
    const std::u16string stage(relationship_stage(c.attachment).description);
    // The block opens with the relationship stage description for the attachment and a space.
    EXPECT_EQ(engine.block_text.substr(0, stage.size() + 1), stage + u" ");
    EXPECT_TRUE(engine.block_text.ends_with(u"wanting another go.")) << c.given;
  }

  TraitEngine engine = fresh_engine();
  const Json before = engine.state;
  // Once state exists, a second initialize leaves it untouched, even with a different attachment.
  engine.initialize(0.9);
  EXPECT_EQ(engine.state, before);
}

TEST(TraitEngineState, DamagedStoredTextStartsAfresh) {
  const Json fresh = read_trait_state(nullptr, default_trait_settings);
  // Text that is not JSON, is cut short, nests 100000 arrays, or is an array all give the same
  // fresh state as reading with no stored value.
  for (const std::string& text : {std::string("not json"), std::string("{\"version\":"), std::string(100000, '['),
                                 std::string("[1,2]")}) {
    TraitEngine engine(text, {});
    EXPECT_EQ(engine.state, fresh) << text.substr(0, 20);
    EXPECT_EQ(engine.attachment, 0.08);
  }
}

TEST(TraitEngineState, PrideMigrationOnlyForAnUntouchedStageBlock) {
  const std::string stage = js_text::to_utf8(relationship_stage(0.08).description);
  struct Case {
    const char* name;
    std::string members;
    bool migrated;
  };
  // Only a version 1 record whose block is exactly the stage text, with a missing or empty
  // history, gets the pride sentences appended. Any history entry, a later version, or an edited
  // block leaves the record as it is.
  const Case cases[] = {
      {"untouched", R"("version":1,"history":[],"currentBlock":")" + stage + "\"", true},
      {"no history member", R"("version":1,"currentBlock":")" + stage + "\"", true},
      {"one history entry", R"("version":1,"history":[{}],"currentBlock":")" + stage + "\"", false},
      {"version 2", R"("version":2,"history":[],"currentBlock":")" + stage + "\"", false},
      {"other block", R"("version":1,"history":[],"currentBlock":"Something else.")", false},
  };
  for (const Case& c : cases) {
    TraitEngine engine = stored_engine({}, c.members);
    const std::u16string block = js_text::to_utf16(engine.state["currentBlock"].get<std::string>());
    // A migrated block grows by well over 20 units past the stage text, which marks that the
    // append happened.
    EXPECT_EQ(block.size() > stage.size() + 20, c.migrated) << c.name;
    EXPECT_EQ(engine.block_text, block) << c.name;
    if (c.migrated) {
      EXPECT_EQ(block, js_text::to_utf16(stage) +
                           u" Pride can become swagger: naturally you're magnificent at fetch. Confidence also shows "
                           u"in taking a chance, having a preference, or wanting another go.");
    }
  }
}

TEST(TraitEngineEvidence, SpacingIdsAndTexts) {
  TraitEngine engine = fresh_engine();
  // Meals are spaced 600000 apart and touches 60000 apart, each measured from the last kept item
  // of that kind. So m2 is dropped and m3, at exactly 600000, is kept. The play item at the same
  // time as t2 is kept, because only the same kind is spaced.
  engine.add_evidence(u"m1", u"meal", u"ate", T);
  engine.add_evidence(u"m2", u"meal", u"ate", T + 599999);
  engine.add_evidence(u"m3", u"meal", u"ate", T + 600000);
  engine.add_evidence(u"t1", u"touch", u"stroked", T);
  engine.add_evidence(u"t2", u"touch", u"stroked", T + 59999);
  engine.add_evidence(u"p1", u"play", u"played", T + 59999);
  EXPECT_EQ(ids(engine.evidence), (std::vector<std::string>{"m1", "m3", "t1", "p1"}));

  // Ids are cut to 160 units before the duplicate check, whatever the kind.
  const std::u16string long_id(200, u'x');
  engine.add_evidence(long_id, u"a", u"first", T);
  EXPECT_EQ(engine.evidence.back().id, std::u16string(160, u'x'));
  // After the 160-unit cut this id matches the first one and is dropped. A reused id is dropped
  // even under a new kind, as are an empty id and a text that is only white space, which leaves
  // five items.
  engine.add_evidence(std::u16string(160, u'x') + u"different tail", u"b", u"second", T);
  engine.add_evidence(u"m1", u"c", u"same id", T);
  engine.add_evidence(u"", u"d", u"no id", T);
  engine.add_evidence(u"blank", u"e", u" \t\u00a0 ", T);
  EXPECT_EQ(engine.evidence.size(), 5u);

  engine.add_evidence(u"spaced", u"f", u"  tabs\t\tand  double  blanks ", T);
  EXPECT_EQ(engine.evidence.back().text, u"tabs and double blanks");
  engine.add_evidence(u"long", u"g", std::u16string(300, u'y'), T);
  // White space runs collapse and the text is trimmed and cut to 220 units. Each added item takes
  // the next sequence number.
  EXPECT_EQ(engine.evidence.back().text, std::u16string(220, u'y'));
  EXPECT_EQ(engine.evidence.back().sequence, engine.next_sequence - 1);
}

TEST(TraitEngineEvidence, KeepsTheNewestNinetySix) {
  TraitEngine engine = fresh_engine();
  // Equal times: the lower sequence goes first.
  engine.add_evidence(u"k0", u"k0", u"x", T);
  engine.add_evidence(u"k1", u"k1", u"x", T);
  for (int i = 2; i < 96; ++i) {
    engine.add_evidence(u"k" + js_text::number_to_string(i), u"k" + js_text::number_to_string(i), u"x", T + i);
  }
  ASSERT_EQ(engine.evidence.size(), 96u);
  // With 96 items, a newcomer older than every item is added and at once removed as the oldest.
  engine.add_evidence(u"k96", u"k96", u"x", T - 5);  // oldest of all: added, then dropped at once
  ASSERT_EQ(engine.evidence.size(), 96u);
  EXPECT_EQ(engine.evidence.front().id, u"k0");
  // A new item pushes out k0, since k0 and k1 share a time and k0 has the lower sequence.
  engine.add_evidence(u"k97", u"k97", u"x", T + 500);
  ASSERT_EQ(engine.evidence.size(), 96u);
  EXPECT_EQ(engine.evidence.front().id, u"k1");
  EXPECT_EQ(engine.evidence[1].id, u"k2");
  EXPECT_EQ(engine.evidence.back().id, u"k97");
}

TEST(TraitEngineEvidence, StoredTimesThatAreNoNumbersKeepTheOrderSound) {
  // A hand-edited file can give "at" as a text, which reads as NaN; sorting must stay well-defined.
  std::vector<EvidenceItem> items;
  // Every fifth of the 120 items has a NaN time; the rest are spread over 101 steps after T.
  for (int i = 0; i < 120; ++i) {
    items.push_back(item(u"s" + js_text::number_to_string(i), i % 5 == 0 ? kNaN : T + (i * 7919 % 101),
                         u"conversation"));
  }
  TraitEngine engine = stored_engine(std::move(items));
  // Loaded items are numbered from 1, so the counter stands at 121. Only 12 items come back as
  // pending.
  EXPECT_EQ(engine.next_sequence, 121u);
  EXPECT_EQ(engine.pending_evidence().size(), 12u);
  engine.add_evidence(u"new", u"touch", u"stroked", T + 1000);
  EXPECT_EQ(engine.evidence.size(), 96u);
  EXPECT_EQ(engine.evidence.back().id, u"new");
  // After one add the list is back at 96 with the new item last, and no NaN time remains in it.
  for (const EvidenceItem& e : engine.evidence) EXPECT_FALSE(std::isnan(e.at)) << js_text::to_utf8(e.id);
}

TEST(TraitEngineEvidence, JarEvents) {
  struct Case {
    const char* event;
    const char* kind;  // nullptr: nothing added
    const char* text;
  };
  // Event kinds map to touch, hurt, return, music or unmet_need, and a numeric id is accepted. An
  // id of 0, false, null or empty is rejected, as are a missing summary, a quiet event whose
  // motive is not food or whose facts are not an object, an unlisted kind, and an event that is
  // not an object.
  const Case cases[] = {
      {R"({"kind":"touch.stroked","id":"ev1","summary":"  The human\tstrokes  you "})", "touch",
       "The human strokes you"},
      {R"({"kind":"touch.slapped","id":4,"summary":"slap"})", "hurt", "slap"},
      {R"({"kind":"human.returned","id":"r","summary":"back"})", "return", "back"},
      {R"({"kind":"music.started","id":"m","summary":"tune"})", "music", "tune"},
      {R"({"kind":"touch.stroked","id":0,"summary":"s"})", nullptr, ""},
      {R"({"kind":"touch.stroked","id":false,"summary":"s"})", nullptr, ""},
      {R"({"kind":"touch.stroked","id":null,"summary":"s"})", nullptr, ""},
      {R"({"kind":"touch.stroked","id":"","summary":"s"})", nullptr, ""},
      {R"({"kind":"touch.stroked","id":"ev2"})", nullptr, ""},
      {R"({"kind":"social.quiet","id":"q","facts":{"motive":"food"}})", "unmet_need",
       "You were hungry with an empty food bowl while the human was present. Their reason is unknown."},
      {R"({"kind":"social.quiet","id":"q","facts":{"motive":"play"}})", nullptr, ""},
      {R"({"kind":"social.quiet","id":"q","facts":"food"})", nullptr, ""},
      {R"({"kind":"ball.kicked","id":"b","summary":"kick"})", nullptr, ""},
      {R"(["touch.stroked"])", nullptr, ""},
  };
  for (const Case& c : cases) {
    TraitEngine engine = fresh_engine();
    engine.note_unmet_need(parse(c.event), T);
    if (c.kind == nullptr) {
      EXPECT_TRUE(engine.evidence.empty()) << c.event;
      continue;
    }
    ASSERT_EQ(engine.evidence.size(), 1u) << c.event;
    EXPECT_EQ(js_text::to_utf8(engine.evidence[0].kind), c.kind) << c.event;
    EXPECT_EQ(js_text::to_utf8(engine.evidence[0].text), c.text) << c.event;
  }
}

TEST(TraitEngineEvidence, RoutinesAndActionResults) {
  constexpr const char* kAlone = ". This happened on your own, not a shared invitation.";
  struct Case {
    bool routine;
    const char* record;
    const char* id;  // nullptr: nothing added
    const char* kind;
    std::string text;
  };
  // Completed meal, bone and toy routines become meal or play items with ids prefixed "routine:".
  // Other routine names, a failed status and an id of 0 add nothing. Activity results get ids
  // prefixed "outcome:" from requestId. The text names the action and its target, adds the
  // summary, and says whether a human invited it. Any completed activity with a picture becomes
  // art. Looking without a picture, the M code, and a failed status add nothing.
  const Case cases[] = {
      {true, R"({"name":"meal","status":"completed","id":7})", "routine:7", "meal",
       std::string("you ate kibble on your own") + kAlone},
      {true, R"({"name":"bone","status":"completed","id":"b"})", "routine:b", "play",
       std::string("you took the bone home and gnawed it") + kAlone},
      {true, R"({"name":"toy","status":"completed","id":"t"})", "routine:t", "play",
       std::string("you carried the ball around and left it on the ground") + kAlone},
      {true, R"({"name":"drink","status":"completed","id":1})", nullptr, "", ""},
      {true, R"({"name":"pee","status":"completed","id":1})", nullptr, "", ""},
      {true, R"({"name":"nap","status":"completed","id":1})", nullptr, "", ""},
      {true, R"({"name":"boneReturn","status":"completed","id":1})", nullptr, "", ""},
      {true, R"({"name":"meal","status":"failed","id":1})", nullptr, "", ""},
      {true, R"({"name":"meal","status":"completed","id":0})", nullptr, "", ""},
      {false, R"({"status":"completed","code":"F","target":"t1","shared":true,"requestId":"r1"})", "outcome:r1", "play",
       "Completed fetch with play object / ball following a human invitation."},
      {false, R"({"status":"completed","code":"I","requestId":2})", "outcome:2", "explore",
       "Completed investigate with no object on your own."},
      {false, R"({"status":"completed","code":"E","target":"t2","summary":"Crunchy.","requestId":"e"})", "outcome:e",
       "meal", "Completed eat with feeding vessel / kibble bowl on your own. Crunchy."},
      {false, R"({"status":"completed","code":"Q","target":"sofa","requestId":"q"})", "outcome:q", "play",
       "Completed paw at with sofa on your own."},
      {false, R"({"status":"completed","code":"L","target":"i3","picture":"a red barn","requestId":"l"})",
       "outcome:l", "art", "You looked at picture i3: a red barn. Looking alone does not establish liking it."},
      {false, R"({"status":"completed","code":"I","target":"i3","picture":"a sketch","requestId":"i"})",
       "outcome:i", "art", "You looked at picture i3: a sketch. Looking alone does not establish liking it."},
      {false, R"({"status":"completed","code":"L","target":"t1","requestId":"l"})", nullptr, "", ""},
      {false, R"({"status":"completed","code":"M","requestId":"m"})", nullptr, "", ""},
      {false, R"({"status":"failed","code":"E","requestId":"e"})", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    TraitEngine engine = fresh_engine();
    if (c.routine) {
      engine.note_routine(parse(c.record), T);
    } else {
      engine.note_activity(parse(c.record), T);
    }
    if (c.id == nullptr) {
      EXPECT_TRUE(engine.evidence.empty()) << c.record;
      continue;
    }
    ASSERT_EQ(engine.evidence.size(), 1u) << c.record;
    EXPECT_EQ(js_text::to_utf8(engine.evidence[0].id), c.id) << c.record;
    EXPECT_EQ(js_text::to_utf8(engine.evidence[0].kind), c.kind) << c.record;
    EXPECT_EQ(js_text::to_utf8(engine.evidence[0].text), c.text) << c.record;
  }

  TraitEngine engine = fresh_engine();
  // With no requestId both results get the bare id "outcome:", so the second is dropped as a
  // duplicate although its kind differs.
  engine.note_activity(parse(R"({"status":"completed","code":"F"})"), T);
  engine.note_activity(parse(R"({"status":"completed","code":"I"})"), T + 600000);
  EXPECT_EQ(ids(engine.evidence), std::vector<std::string>{"outcome:"});
}

TEST(TraitEngineSchedule, PendingEvidence) {
  std::vector<EvidenceItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(item(u"g" + js_text::number_to_string(i), T + i, u"game"));
  items.push_back(item(u"c0", T - 10, u"conversation"));
  items.push_back(item(u"c1", T + 2, u"touch"));
  items.push_back(item(u"c2", T + 20, u"meal"));
  // Only the two newest game items, g3 and g4, are kept among the other kinds, and everything
  // comes back in time order.
  EXPECT_EQ(ids(stored_engine(items).pending_evidence()), (std::vector<std::string>{"c0", "c1", "g3", "g4", "c2"}));

  std::vector<EvidenceItem> twenty;
  for (int i = 19; i >= 0; --i) twenty.push_back(item(u"n" + js_text::number_to_string(i), T + i, u"conversation"));
  TraitEngine engine = stored_engine(twenty);
  std::vector<std::string> expected;
  for (int i = 8; i < 20; ++i) expected.push_back("n" + std::to_string(i));
  // Given newest first, twenty talks still come back oldest first, limited to the newest 12, which
  // are n8 to n19.
  EXPECT_EQ(ids(engine.pending_evidence()), expected);

  // Items the cursor has passed never come back; at its own time only the listed ids count as seen.
  TraitEngine seen =
      stored_engine(twenty, R"("evidenceCursor":{"throughAt":)" + std::to_string(T + 17) + R"(,"idsAtThroughAt":[]})");
  EXPECT_EQ(ids(seen.pending_evidence()), (std::vector<std::string>{"n17", "n18", "n19"}));
  TraitEngine listed = stored_engine(
      twenty, R"("evidenceCursor":{"throughAt":)" + std::to_string(T + 17) + R"(,"idsAtThroughAt":["n17"]})");
  EXPECT_EQ(ids(listed.pending_evidence()), (std::vector<std::string>{"n18", "n19"}));
}

TEST(TraitEngineSchedule, ReviewDue) {
  const auto items_of = [](std::vector<std::u16string> kinds) {
    std::vector<EvidenceItem> items;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      items.push_back(item(u"i" + js_text::number_to_string(static_cast<double>(i)), T + i, kinds[i]));
    }
    return items;
  };
  const std::vector<std::u16string> six_talks(6, u"conversation");
  struct Case {
    const char* name;
    std::vector<std::u16string> kinds;
    std::string members;
    bool force;
    bool due;
  };
  // Forced reviews depend on the evidence mix: six talks or a touch and music mix are due, while
  // five mixed items or six touches are not. A retryAt still ahead blocks even a forced review,
  // and one equal to now allows it. Unforced, activeMs minus lastReviewActiveMs must reach
  // 1200000: 1299999 - 100000 falls one short, 1300000 - 100000 is due. A numeric text counts with
  // no last review time, and no active time means never due.
  const Case cases[] = {
      {"six of one counted kind", six_talks, "", true, true},
      {"five of three kinds", {u"conversation", u"meal", u"play", u"meal", u"play"}, "", true, false},
      {"six of touch and music", {u"touch", u"music", u"touch", u"music", u"touch", u"music"}, "", true, true},
      {"six touches", std::vector<std::u16string>(6, u"touch"), "", true, false},
      {"retry still ahead", six_talks, R"("retryAt":)" + std::to_string(T + 10), true, false},
      {"retry reached", six_talks, R"("retryAt":)" + std::to_string(T), true, true},
      {"active time short by one", six_talks, R"("activeMs":1299999,"lastReviewActiveMs":100000)", false, false},
      {"active time reached", six_talks, R"("activeMs":1300000,"lastReviewActiveMs":100000)", false, true},
      {"active time as text", six_talks, R"("activeMs":"1200000")", false, true},
      {"no active time", six_talks, "", false, false},
  };
  for (const Case& c : cases) {
    const TraitEngine engine = stored_engine(items_of(c.kinds), c.members);
    EXPECT_EQ(engine.review_due(T, c.force), c.due) << c.name;
  }

  TraitEngine engine = stored_engine(items_of(six_talks));
  // defer_review sets retryAt 300000 after the given time, and a forced review waits until exactly
  // that moment.
  engine.defer_review(T);
  EXPECT_EQ(engine.state["retryAt"], T + 300000);
  EXPECT_FALSE(engine.review_due(T + 299999, true));
  EXPECT_TRUE(engine.review_due(T + 300000, true));
}

}  // namespace
}  // namespace pimlet
