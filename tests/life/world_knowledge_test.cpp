/*
 * Checks how LifeState builds world knowledge. set_world_objects turns a text block into
 * world.objects.nearby, and apply_jar_event readies matching wants and records encounters.
 * record_encounter and rebuild_knowledge turn encounters into knowledge entries, and reset clears
 * it all. Each test drives a fresh LifeRig's state, and the rig's time value is the clock the
 * state stamps, as the 1000 and 4000 timestamps below show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "life/life_state.h"
#include "tests/support/life_rig.h"

namespace pimlet {
namespace {

using Json = nlohmann::ordered_json;
using test::LifeRig;

// An object line must begin with an id such as t0 or i3 followed at once by an equals sign and a
// nonempty name; capitals, spaces, a missing digit or an empty name reject it. The name stops at a
// semicolon or a line feed, so a CR stays in it, and a lone surrogate is dumped as U+FFFD.
TEST(WorldKnowledge, ObjectsOfTheStateBlock) {
  struct Case {
    std::u16string block;
    const char* nearby;
  };
  const Case cases[] = {
      {u"t0=chew object / bone\ni3=the drawing", R"([{"id":"t0","name":"chew object / bone"},{"id":"i3","name":"the drawing"}])"},
      {u"t0=bone;t1=ball", R"([{"id":"t0","name":"bone"}])"},
      {u"T0=bone\nt=bone\nt0 =bone\nt0=\n t0=bone\nt0;=x\n=t0", "[]"},
      {u"t0=bone\r\nt1=ball", R"([{"id":"t0","name":"bone\r"},{"id":"t1","name":"ball"}])"},
      // A line starts after CR, U+2028 and U+2029 too, though a name runs on to the line feed.
      {u"x\u2028t12=a\u2029t3=b\rt4=c", "[{\"id\":\"t12\",\"name\":\"a\u2029t3=b\\rt4=c\"},{\"id\":\"t3\",\"name\":\"b\\rt4=c\"},"
                                        "{\"id\":\"t4\",\"name\":\"c\"}]"},
      {u"", "[]"},
      {u"\n\n", "[]"},
      {std::u16string(u"t0=a") + char16_t(0xD800), "[{\"id\":\"t0\",\"name\":\"a\uFFFD\"}]"},
  };
  for (const auto& c : cases) {
    LifeRig rig;
    rig.state.set_world_objects(c.block);
    EXPECT_EQ(rig.state.world.dump(), std::string(R"({"objects":{"nearby":)") + c.nearby + "}}") << c.nearby;
  }
}

TEST(WorldKnowledge, JarEvents) {
  LifeRig rig;
  auto add_want = [&](const char* status, const char* trigger, double expires) {
    Want want;
    want.status = status;
    want.trigger = trigger;
    want.expires = expires;
    rig.state.wants.push_back(want);
  };
  // Only the first want is pending, return-triggered and unexpired. The second expires at 1000,
  // the rig's time when the event lands, and stays unready, as do the running one and the meal
  // one.
  add_want("pending", "return", 9e9);
  add_want("pending", "return", 1000);
  add_want("running", "return", 9e9);
  add_want("pending", "meal", 9e9);

  // Events with a zero, empty or missing id, a null kind, or no object at all are dropped without
  // touching last_event or any want.
  for (const char* ignored : {R"({"id":0,"kind":"human.returned"})", R"({"id":"","kind":"human.returned"})",
                              R"({"kind":"human.returned"})", R"({"id":"e","kind":null})", "[1]", "null"}) {
    rig.state.apply_jar_event(Json::parse(ignored));
    EXPECT_FALSE(rig.state.last_event) << ignored;
    EXPECT_EQ(rig.state.wants[0].ready, 0) << ignored;
  }
  rig.state.apply_jar_event(Json::parse(R"({"id":"e1","kind":"mood.changed"})"));
  EXPECT_FALSE(rig.state.last_event);

  // A numeric id is kept as its text, "12", and the event is stamped with the rig's time.
  rig.state.apply_jar_event(Json::parse(R"({"id":12,"kind":"human.returned"})"));
  ASSERT_TRUE(rig.state.last_event);
  EXPECT_EQ(rig.state.last_event->kind, "human.returned");
  EXPECT_EQ(rig.state.last_event->id, "12");
  EXPECT_EQ(rig.state.last_event->at, 1000);
  std::vector<int> ready;
  for (const Want& want : rig.state.wants) ready.push_back(want.ready);
  EXPECT_EQ(ready, (std::vector<int>{1, 0, 0, 0}));

  rig.state.apply_jar_event(Json::parse(R"({"id":"k1","kind":"ball.kicked"})"));
  rig.time = 4000;
  // The second kick on the same target updates the single t1 motion encounter: first_at stays at
  // the first kick's 1000, while last_at and source move to 4000 and k2.
  rig.state.apply_jar_event(Json::parse(R"({"id":"k2","kind":"ball.kicked"})"));
  rig.state.apply_jar_event(Json::parse(R"({"id":"f1","kind":"bowl.filled"})"));
  EXPECT_EQ(rig.state.last_event->id, "f1");
  ASSERT_EQ(rig.state.encounters.size(), 2u);
  const Encounter& ball = rig.state.encounters[0];
  EXPECT_EQ(ball.target + ":" + ball.sense + ":" + ball.source, "t1:motion:k2");
  EXPECT_EQ(ball.first_at, 1000);
  EXPECT_EQ(ball.last_at, 4000);
  EXPECT_EQ(rig.state.encounters[1].target + ":" + rig.state.encounters[1].sense, "t2:sight");
  EXPECT_EQ(rig.state.last_encounter_target, "t1");
}

TEST(WorldKnowledge, EncountersAndKnowledge) {
  LifeRig rig;
  rig.state.knowledge.push_back(Json("untouched"));
  // Each of these is refused: t9, t1 with sight, t1 with Motion (case matters, since motion on t1
  // is accepted for the ball kick), and an empty target. The seeded knowledge entry shows that
  // nothing was rebuilt.
  for (const auto& [target, sense] : std::vector<std::pair<const char*, const char*>>{
           {"t9", "sight"}, {"t1", "sight"}, {"t1", "Motion"}, {"", "touch"}}) {
    rig.state.record_encounter(target, sense, "s");
  }
  EXPECT_TRUE(rig.state.encounters.empty());
  EXPECT_EQ(rig.state.knowledge.size(), 1u);

  // A blank source is written as "knowledge", and the rebuild replaces the seeded entry rather
  // than adding to it.
  rig.state.record_encounter("t1", "touch", "  ");
  ASSERT_EQ(rig.state.knowledge.size(), 1u);
  EXPECT_EQ(rig.state.knowledge[0].dump(),
            R"({"id":"t1:touch","domain":"objects","topic":"play object / ball",)"
            R"("text":"The ball fits between your jaws and can be carried or dropped.","confidence":0.75,)"
            R"("source":"knowledge","tags":["t1"],"metadata":{"target":"t1","sense":"touch"}})");

  // 40 encounters: the newest 32 count, an undescribed one among them adds nothing; equal times keep
  // creation order.
  LifeState state({});
  // Sorted newest first, the times run 39, 37 (i=37), 37 (i=38), then 36 down to 8: 32 records.
  // The undescribed i=39 gives no entry, which leaves 31, from s37 to s8, with the tie kept in seq
  // order.
  for (int i = 0; i < 40; ++i) {
    const bool undescribed = i == 39;
    state.encounters.push_back(
        {"t0", undescribed ? "sight" : "touch", 0, i == 38 ? 37.0 : double(i), "s" + std::to_string(i), state.take_seq()});
  }
  state.rebuild_knowledge();
  ASSERT_EQ(state.knowledge.size(), 31u);
  EXPECT_EQ(state.knowledge[0]["source"], "s37");
  EXPECT_EQ(state.knowledge[1]["source"], "s38");
  EXPECT_EQ(state.knowledge[30]["source"], "s8");
  EXPECT_EQ(state.last_encounter_target, "t0");
}

// reset empties wants, encounters, evidence, dispositions, world, last event, knowledge and
// target. The seq numbering carries on, so evidence added after the reset gets 4.
TEST(WorldKnowledge, ResetKeepsCounting) {
  LifeRig rig;
  rig.state.set_world_objects(u"x\nt1=ball");
  rig.state.apply_reply_action({{u"S", u"-", u"quiet"}}, "t", u"");
  rig.state.apply_jar_event(Json::parse(R"({"id":"k1","kind":"ball.kicked"})"));
  rig.state.add_evidence("result:a");
  rig.state.upsert_disposition(Json::object());
  rig.state.reset();
  EXPECT_EQ(rig.state.to_json(), R"({"wants":[],"encounters":[],"evidence":[],"dispositions":[]})");
  EXPECT_EQ(rig.state.world.dump(), R"({"objects":{"nearby":[]}})");
  EXPECT_FALSE(rig.state.last_event);
  EXPECT_TRUE(rig.state.knowledge.empty());
  EXPECT_EQ(rig.state.last_encounter_target, "");
  rig.state.add_evidence("result:b");
  EXPECT_EQ(rig.state.evidence[0].seq, 4u);
}

}  // namespace
}  // namespace pimlet
