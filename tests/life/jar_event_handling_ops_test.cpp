/*
 * Tests the pending-queue operations used while an event is being handled: erasing by id, dropping
 * sound cues and marking an entry as interrupting. It also tests the JSON observation built from a
 * queued event and the list helpers over queued events. The local helpers give every event the
 * same summary, so an appended note can be checked exactly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "life/jar_event_observation.h"
#include "life/jar_event_queue.h"

namespace pimlet {
namespace {

// All three strings are moved in, and the summary is fixed so that checks on appended notes
// compare against a known text.
JarEvent event(std::u16string kind, std::u16string id, std::u16string target) {
  JarEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.target = std::move(target);
  e.summary = u"it happened";
  return e;
}

// Returns the ids in pending order, so that order can be compared in one expectation.
std::vector<std::u16string> pending_ids(const JarEventQueue& queue) {
  std::vector<std::u16string> ids;
  for (const PendingEvent& pending : queue.pending()) ids.push_back(pending.event.id);
  return ids;
}

TEST(JarEventHandlingOps, EraseByIdAndSoundCuesKeepTheOrder) {
  JarEventQueue queue;
  const std::vector<JarEvent> events = {event(u"sound.clap", u"a", u"x"), event(u"human.returned", u"b", u"x"),
                                        event(u"sound.whistle", u"c", u"x"), event(u"ball.kicked", u"d", u"x"),
                                        event(u"sound.snap", u"e", u"x"), event(u"touch.stroked", u"f", u"x")};
  // The six kinds differ from one another, so no two events share a repeat group and each is
  // admitted.
  for (const JarEvent& e : events) ASSERT_TRUE(queue.admit(e, 1000));
  EXPECT_TRUE(queue.has_pending_id(u"d"));
  queue.erase_id(u"d");
  EXPECT_FALSE(queue.has_pending_id(u"d"));
  queue.drop_sound_cues();
  // Only a and f survive, still in their admission order, so the sound.clap cue is not among the
  // kinds that are dropped.
  EXPECT_EQ(pending_ids(queue), (std::vector<std::u16string>{u"a", u"f"}));

  // An id that is not pending makes the call return false.
  EXPECT_FALSE(queue.mark_interrupting(u"zz", u" note", true, true));
  // The arguments after the note set gentle to true and urgent to false.
  ASSERT_TRUE(queue.mark_interrupting(u"f", u" The touch interrupted your reply.", true, false));
  const PendingEvent& marked = queue.pending()[1];
  EXPECT_TRUE(marked.interrupted);
  EXPECT_TRUE(marked.gentle);
  EXPECT_FALSE(marked.urgent);
  // The note is appended directly, with no separator added, so it carries its own leading space.
  EXPECT_EQ(marked.event.summary, u"it happened The touch interrupted your reply.");
}

TEST(JarEventHandlingOps, ObservationAndLists) {
  JarEvent e = event(u"bowl.filled", u"w1", u"bowl");
  e.facts = {{u"urgentHunger", true}, {u"grams", 40.0}, {u"food", std::u16string(u"kibble")}};
  // The observation holds only id, kind, summary and facts, in that order. The target and the time
  // 5 are left out. Facts keep their insertion order, and 40.0 stays a floating-point number.
  const nlohmann::ordered_json observation = jar_event_observation(make_queued_event(e, 5));
  EXPECT_EQ(observation.dump(),
            R"({"id":"w1","kind":"bowl.filled","summary":"it happened","facts":{"urgentHunger":true,"grams":40.0,"food":"kibble"}})");

  const QueuedEvent ribbon = make_queued_event(event(u"ribbon.offered", u"r", u"x"), 0);
  const QueuedEvent idle = make_queued_event(event(u"idle.opportunity", u"i", u"x"), 0);
  // An empty list satisfies the check.
  EXPECT_TRUE(all_ribbon_offered({}));
  EXPECT_TRUE(all_ribbon_offered({ribbon, ribbon}));
  EXPECT_FALSE(all_ribbon_offered({ribbon, idle}));
  EXPECT_TRUE(all_idle_opportunity({idle}));
  // At time 100000, the time 0 is 100000 ms old and is not counted. The time 40000.5 is 59999.5 ms
  // old and is counted, so three of the four times fall within the minute.
  EXPECT_EQ(count_within_minute({0, 40000.5, 99999, 100000}, 100000), 3u) << "60,000 ms old is out";
}

}  // namespace
}  // namespace pimlet
