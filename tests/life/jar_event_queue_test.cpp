/*
 * Tests the event queue end to end. make_queued_event trims fields and limits facts, and
 * describe_queued_event turns one event into a line of text. admit rejects ids it has seen,
 * records every accepted event in a bounded history, merges repeats by group key and keeps a
 * bounded number of pending events. take_due and take_due_at pick due events by priority within a
 * text budget and limit how often a chain is talked about. The builders below create events with
 * optional targets and chain parents.
 */
#include "life/jar_event_queue.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/js_string.h"

namespace pimlet {
namespace {

// The target defaults to absent, unlike the empty string that the later tests turn into absent.
JarEvent event(std::u16string id, std::u16string kind, std::optional<std::u16string> target = std::nullopt,
               std::u16string summary = u"Something happened.") {
  JarEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.target = std::move(target);
  e.summary = std::move(summary);
  return e;
}

// Every chained event has the root id "root", so chains are told apart only by the chain string.
JarEvent chained(std::u16string id, std::u16string kind, std::u16string target, std::u16string chain) {
  JarEvent e = event(std::move(id), std::move(kind), std::move(target));
  e.parent = EventParent{u"root", std::move(chain)};
  return e;
}

// Ids are built with the queue's own number-to-text conversion.
std::u16string n(int i) { return js_text::number_to_string(i); }

std::vector<std::string> kinds_of(const std::vector<QueuedEvent>& events) {
  std::vector<std::string> out;
  for (const QueuedEvent& e : events) out.push_back(js_text::to_utf8(e.kind));
  return out;
}

std::vector<std::string> pending_ids(const JarEventQueue& queue) {
  std::vector<std::string> out;
  for (const PendingEvent& p : queue.pending()) out.push_back(js_text::to_utf8(p.event.id));
  return out;
}

TEST(MakeQueuedEvent, CutsAndFacts) {
  // The lengths 100, 70, 50 and 400+ are all above the cuts to 80, 60, 40 and 300 checked below.
  // The CR LF pair becomes two spaces, which gives "line one  line two" followed by the first s.
  JarEvent e = event(std::u16string(100, u'i'), std::u16string(70, u'k'), std::u16string(50, u't'),
                     u"line one\r\nline two" + std::u16string(400, u's'));
  e.key = u"";
  e.evaluate = false;
  // Only the first eight facts are read. NaN and infinity are dropped. The second a replaces the
  // first one in its slot. The long name is cut to 32 units and its string value to 100 units,
  // with the newline turned into a space. That leaves five facts.
  e.facts = {{u"a", 1.0},
             {u"nan", std::numeric_limits<double>::quiet_NaN()},
             {u"inf", std::numeric_limits<double>::infinity()},
             {std::u16string(40, u'n'), u"x\ny" + std::u16string(200, u'v')},
             {u"a", true},
             {u"b", false},
             {u"c", 2.5},
             {u"d", 3.0},
             {u"ninth", 9.0}};
  const QueuedEvent q = make_queued_event(e, 42);
  EXPECT_EQ(q.id, std::u16string(80, u'i'));
  EXPECT_EQ(q.kind, std::u16string(60, u'k'));
  EXPECT_EQ(q.target, std::u16string(40, u't'));
  // With no parent, the chain is the event's own id.
  EXPECT_EQ(q.chain, q.id);
  EXPECT_FALSE(q.parent.has_value());
  EXPECT_EQ(q.summary.size(), 300u);
  EXPECT_EQ(q.summary.substr(0, 19), u"line one  line twos");
  EXPECT_FALSE(q.key.has_value());
  EXPECT_FALSE(q.evaluate);
  EXPECT_EQ(q.at, 42);
  ASSERT_EQ(q.facts.size(), 5u);  // a (replaced in place), the long name, b, c, d; the ninth is never read
  EXPECT_EQ(q.facts[0].name, u"a");
  EXPECT_EQ(std::get<bool>(q.facts[0].value), true);
  EXPECT_EQ(q.facts[1].name, std::u16string(32, u'n'));
  EXPECT_EQ(std::get<std::u16string>(q.facts[1].value), u"x y" + std::u16string(97, u'v'));

  // An empty target becomes absent. The newline in the parent id becomes a space. An empty chain
  // id falls back to the event's own id.
  JarEvent followed = event(u"id", u"kind", u"");
  followed.parent = EventParent{u"p\n1", u""};
  followed.key = u"group";
  const QueuedEvent f = make_queued_event(followed, 0);
  EXPECT_FALSE(f.target.has_value());
  EXPECT_EQ(f.chain, u"id");
  EXPECT_EQ(f.parent, u"p 1");
  EXPECT_EQ(f.key, u"group");
  // A non-empty chain id on the parent is used as the chain.
  followed.parent->chain_id = u"chain";
  EXPECT_EQ(make_queued_event(followed, 0).chain, u"chain");
}

TEST(DescribeQueuedEvent, OneLine) {
  QueuedEvent e;
  e.kind = u"ball.kicked";
  e.summary = u"The human kicked the ball.";
  EXPECT_EQ(describe_queued_event(e), u"ball.kicked: The human kicked the ball.");
  e.target = u"ball";
  // The facts are written as compact JSON: 2.0 prints as 2, inner quotes are escaped, U+2028 stays
  // unescaped and 0.1 keeps its short form.
  e.facts = {{u"repetitions", 2.0}, {u"say \"hi\"", u"a\u2028b"}, {u"ok", false}, {u"x", 0.1}};
  EXPECT_EQ(js_text::to_utf8(describe_queued_event(e)),
            "ball.kicked [ball]: The human kicked the ball. "
            "{\"repetitions\":2,\"say \\\"hi\\\"\":\"a\u2028b\",\"ok\":false,\"x\":0.1}");
}

TEST(JarEventQueueAdmit, SeenIdsAndHistory) {
  JarEventQueue queue;
  // An empty id or an empty kind is refused.
  EXPECT_FALSE(queue.admit(event(u"", u"ball.kicked"), 0));
  EXPECT_FALSE(queue.admit(event(u"x", u""), 0));
  EXPECT_TRUE(queue.admit(event(u"first", u"action.started"), 0));
  // A seen id is refused even when it arrives with another kind.
  EXPECT_FALSE(queue.admit(event(u"first", u"ball.kicked"), 1));
  // Ids are compared after the cut to 80 units.
  EXPECT_TRUE(queue.admit(event(std::u16string(80, u'z') + u"a", u"action.started"), 1));
  EXPECT_FALSE(queue.admit(event(std::u16string(80, u'z') + u"b", u"action.started"), 1));
  // This makes 127 accepted ids after first: the long z id and other0 to other125.
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(queue.admit(event(u"other" + n(i), u"action.started"), 2));
  EXPECT_FALSE(queue.admit(event(u"first", u"action.started"), 3));  // 127 newer ids: still known
  // The 128th newer id pushes first out of the seen ids, so first is accepted again.
  EXPECT_TRUE(queue.admit(event(u"one more", u"action.started"), 3));
  EXPECT_TRUE(queue.admit(event(u"first", u"action.started"), 4));
  // Every accepted event went into the history, and only the newest 48 are kept. action.started
  // events never become pending.
  EXPECT_EQ(queue.history().size(), 48u);
  EXPECT_EQ(queue.history().back().id, u"first");
  EXPECT_EQ(queue.size(), 0u);

  // Recorded only: unspeakable kinds and events that ask not to be evaluated.
  JarEvent quiet = event(u"q", u"ball.kicked", u"ball");
  quiet.evaluate = false;
  EXPECT_TRUE(queue.admit(quiet, 5));
  EXPECT_EQ(queue.history().back().id, u"q");
  EXPECT_FALSE(queue.has_pending(u"ball.kicked"));
}

// Two arrivals with the same group name and target share one pending slot. The newer event
// replaces the older one, and its expiry is its own time plus the 20000 ms lifetime: 3000 + 20000
// = 23000.
TEST(JarEventQueueAdmit, RepeatsOfOneThing) {
  JarEventQueue queue;
  queue.admit(event(u"k1", u"ball.kicked", u"ball", u"The human kicked the ball."), 1000);
  queue.admit(event(u"k2", u"ball.kicked", u"ball", u"The human kicked the ball."), 3000);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.pending()[0].repeat_key, u"ball-motion:ball");
  EXPECT_EQ(queue.pending()[0].expires, 23000);
  EXPECT_EQ(js_text::to_utf8(describe_queued_event(queue.pending()[0].event)),
            R"(ball.kicked [ball]: The human kicked the ball. {"repetitions":2})");

  // The empty second argument is passed for every take in this file.
  const TakenEvents taken = queue.take_due(3100, {});
  ASSERT_EQ(taken.events.size(), 1u);
  EXPECT_EQ(taken.events[0].id, u"k2");
  EXPECT_EQ(js_text::to_utf8(taken.text), R"(ball.kicked [ball]: The human kicked the ball. {"repetitions":2})");
  EXPECT_EQ(queue.size(), 0u);

  // The take happened at 3100, and the ball-motion window is 4000 ms. At 7099 the event is
  // recorded only. At 7100 it is queued again.
  EXPECT_TRUE(queue.admit(event(u"k3", u"ball.kicked", u"ball"), 7099));  // within 4000 ms of the take
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.history().back().id, u"k3");
  queue.admit(event(u"k4", u"ball.kicked", u"ball"), 7100);
  ASSERT_EQ(queue.size(), 1u);
  // The count includes k3, which was recorded only, and k4.
  EXPECT_EQ(std::get<double>(queue.pending()[0].event.facts.back().value), 2);  // every arrival since the take

  // Another target is another thing; bark and meow are one group.
  queue.admit(event(u"k5", u"ball.kicked", u"bone"), 7100);
  queue.admit(event(u"b", u"sound.bark"), 7100);
  queue.admit(event(u"m", u"sound.meow"), 7200);
  // The meow replaces the bark in its slot. The dash in the key stands for an event with no
  // target.
  EXPECT_EQ(pending_ids(queue), (std::vector<std::string>{"k4", "k5", "m"}));
  EXPECT_EQ(queue.pending()[2].repeat_key, u"nearby-animal:-");

  // A sender's key groups by itself.
  JarEvent keyed = event(u"w", u"world.notice");
  keyed.key = u"weather";
  queue.admit(keyed, 7300);
  EXPECT_EQ(queue.pending().back().repeat_key, u"weather:-");
}

TEST(JarEventQueueAdmit, ForgottenRepeatRecordQueuesAgain) {
  JarEventQueue queue;
  queue.admit(event(u"s1", u"sound.siren"), 0);
  queue.take_due(10, {});
  // The siren taken at 10 still has its repeat record, so this arrival is recorded only.
  queue.admit(event(u"s2", u"sound.siren"), 20);
  EXPECT_EQ(queue.size(), 0u);  // inside the 60000 ms window
  for (int i = 0; i < 64; ++i) queue.admit(event(u"o" + n(i), u"action.started", n(i)), 30);
  EXPECT_EQ(queue.size(), 0u);  // recorded only: their records are never made
  // The 64 lighting events each make a new repeat record, which pushes the siren's record out.
  for (int i = 0; i < 64; ++i) queue.admit(event(u"t" + n(i), u"lighting.changed", n(i)), 30);
  // Expiry clears the pending lighting events, so only the next siren can be pending.
  queue.expire(100000);
  queue.admit(event(u"s3", u"sound.siren"), 50);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_TRUE(queue.pending()[0].event.facts.empty());  // a new record counts from one
}

TEST(JarEventQueueAdmit, NinePendingLeaveTheEightNewest) {
  JarEventQueue queue;
  // The ninth pending event evicts e0, the oldest among equal priorities, and eight remain.
  for (int i = 0; i < 9; ++i) queue.admit(event(u"e" + n(i), u"lighting.changed", n(i)), 100 + i);
  EXPECT_EQ(pending_ids(queue), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"}));

  // The least urgent goes first, whatever its age; on equal age the earliest listed.
  JarEventQueue mixed;
  // The idle event is newer than every other event, but it is the one evicted when the ninth
  // arrives.
  mixed.admit(event(u"low", u"idle.opportunity"), 500);
  for (int i = 0; i < 7; ++i) mixed.admit(event(u"h" + n(i), u"image.ready", n(i)), 100);
  mixed.admit(event(u"late", u"image.ready", u"late"), 100);
  EXPECT_EQ(mixed.size(), 8u);
  EXPECT_FALSE(mixed.has_pending(u"idle.opportunity"));
  // Among the equal-priority events stamped 100, h0 was listed first, so it is evicted.
  mixed.admit(event(u"last", u"image.ready", u"last"), 100);
  EXPECT_EQ(pending_ids(mixed).front(), "h1");
  EXPECT_EQ(pending_ids(mixed).back(), "last");
}

TEST(JarEventQueueTake, PriorityCountAndFreshness) {
  JarEventQueue queue;
  queue.admit(event(u"idle", u"idle.opportunity"), 1000);
  queue.admit(event(u"light", u"lighting.changed"), 1000);
  queue.admit(event(u"kick", u"ball.kicked", u"ball"), 1200);
  queue.admit(event(u"picture", u"image.ready", u"i0"), 1100);
  queue.admit(event(u"slap", u"touch.slapped"), 1300);
  TakenEvents taken = queue.take_due(1400, {});
  // Higher priority comes first. image.ready and ball.kicked share priority 2, and image.ready is
  // stamped earlier, so it comes before ball.kicked even though it was admitted later. The idle
  // event stays pending.
  EXPECT_EQ(kinds_of(taken.events),
            (std::vector<std::string>{"touch.slapped", "image.ready", "ball.kicked", "lighting.changed"}));
  // Four lines are joined by three newlines.
  EXPECT_EQ(std::count(taken.text.begin(), taken.text.end(), u'\n'), 3);
  EXPECT_EQ(pending_ids(queue), std::vector<std::string>{"idle"});

  // Fresh only: object interactions since the given time and at most 3200 ms old; the rest stays.
  JarEventQueue fresh;
  fresh.admit(event(u"old", u"ball.kicked", u"ball"), 10000);
  fresh.admit(event(u"snack", u"snack.thrown", u"snack"), 10300);
  fresh.admit(event(u"early", u"bowl.filled"), 9000);
  fresh.admit(event(u"touch", u"touch.stroked"), 10400);
  // The cutoff here is 13500 - 3200 = 10300. The ball kick is 3500 ms old and stays. The snack is
  // exactly 3200 ms old and is taken. The bowl event predates 9500 and stays. touch.stroked is not
  // an object interaction and stays.
  taken = fresh.take_due_at(13500, 9500);
  EXPECT_EQ(kinds_of(taken.events), std::vector<std::string>{"snack.thrown"});
  EXPECT_EQ(pending_ids(fresh), (std::vector<std::string>{"old", "early", "touch"}));

  // Expired events are gone before the take.
  fresh.expire(30000);
  EXPECT_EQ(pending_ids(fresh), std::vector<std::string>{"early"});
  EXPECT_TRUE(fresh.take_due(69000, {}).events.empty());
  EXPECT_EQ(fresh.size(), 0u);
}

// Every event uses the chain "chain", so all of them count against one chain.
TEST(JarEventQueueTake, ChainsAreTalkedAboutThreeTimes) {
  JarEventQueue queue;
  queue.admit(chained(u"c1", u"action.failed", u"a", u"chain"), 0);
  queue.take_due(1, {});
  queue.admit(chained(u"c2", u"action.failed", u"a", u"chain"), 2);
  TakenEvents second = queue.take_due(3, {});
  // The line carries the chain's earlier events, older first.
  EXPECT_EQ(js_text::to_utf8(second.text), "action.failed [a]: Something happened.\naction.failed [a]: Something happened.");
  queue.admit(chained(u"c3", u"action.failed", u"a", u"chain"), 4);
  // c4 has a different target, so it has its own pending slot but belongs to the same chain.
  queue.admit(chained(u"c4", u"action.failed", u"b", u"chain"), 4);
  queue.admit(event(u"other", u"action.failed", u"z"), 4);
  const TakenEvents third = queue.take_due(5, {});
  ASSERT_EQ(third.events.size(), 2u);  // c4 is dropped once the chain has had its third take
  EXPECT_EQ(third.events[0].id, u"c3");
  EXPECT_EQ(third.events[1].id, u"other");
  EXPECT_EQ(queue.size(), 0u);
  // After the third take, a later event in the chain is recorded in history but never queued.
  queue.admit(chained(u"c5", u"action.failed", u"c", u"chain"), 6);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.history().back().id, u"c5");
}

TEST(JarEventQueueTake, TextBudget) {
  JarEventQueue queue;
  for (int i = 0; i < 4; ++i) {
    // Each line is "image.ready [n]: " (17) plus a 300-unit summary, a space and the 108-unit
    // facts JSON.
    JarEvent e = event(u"p" + n(i), u"image.ready", n(i), std::u16string(300, u'a'));
    e.facts = {{u"t", std::u16string(100, u'v')}};
    queue.admit(e, 100 + i);
  }
  // Each line is 426 units: the fourth would take the text past 1400 and stays.
  const TakenEvents taken = queue.take_due(200, {});
  EXPECT_EQ(taken.events.size(), 3u);
  // Three lines and two newlines make 1280 units. Adding the fourth would make 1707, which is past
  // 1400.
  EXPECT_EQ(taken.text.size(), 3u * 426 + 2);
  EXPECT_EQ(pending_ids(queue), std::vector<std::string>{"p3"});

  JarEventQueue wide;
  for (int i = 0; i < 3; ++i) {
    JarEvent e = chained(u"w" + n(i), u"action.failed", n(i), u"wide");
    e.summary = std::u16string(300, u'x');
    wide.admit(e, 100 + i);
  }
  const TakenEvents capped = wide.take_due(200, {});
  // Each line with its two chained events is cut to 900 units, so only one fits the budget.
  ASSERT_EQ(capped.events.size(), 1u);
  // A second 900-unit line plus its newline would reach 1801, so the other two events stay
  // pending.
  EXPECT_EQ(capped.text.size(), 900u);
  EXPECT_EQ(wide.size(), 2u);
}

TEST(JarEventQueuePending, EraseAndMark) {
  JarEventQueue queue;
  queue.admit(event(u"f", u"ball.followup"), 0);
  queue.admit(event(u"s1", u"touch.stroked", u"head"), 0);
  queue.admit(event(u"s2", u"touch.stroked", u"back"), 0);
  EXPECT_TRUE(queue.has_pending(u"ball.followup"));
  // erase_key is given the kind here, and it removes the pending ball.followup event.
  queue.erase_key(u"ball.followup");
  EXPECT_FALSE(queue.has_pending(u"ball.followup"));

  EXPECT_FALSE(queue.mark_interrupting(u"f", u"x", true, true)) << "erased with its kind";
  // The newline in the note becomes a space, as the summary check below shows.
  EXPECT_TRUE(queue.mark_interrupting(u"s1", u" (cut short)\n", true, false));
  const PendingEvent& first = queue.pending()[0];
  EXPECT_TRUE(first.interrupted);
  EXPECT_TRUE(first.gentle);
  EXPECT_FALSE(first.urgent);
  EXPECT_EQ(first.event.summary, u"Something happened. (cut short) ");
  EXPECT_FALSE(queue.pending()[1].interrupted);
  // Forty 10-unit notes would reach 419 units, but the summary stays capped at 300.
  for (int i = 0; i < 40; ++i) queue.mark_interrupting(u"s1", std::u16string(10, u'n'), false, true);
  EXPECT_EQ(queue.pending()[0].event.summary.size(), 300u);

  // A newer event of the same group keeps the flags.
  queue.admit(event(u"s3", u"touch.stroked", u"head"), 20000);
  EXPECT_EQ(queue.pending()[0].event.id, u"s3");
  EXPECT_TRUE(queue.pending()[0].interrupted);
}

TEST(JarEventQueueAdmit, BurstKeepsEveryBound) {
  JarEventQueue queue;
  for (int i = 0; i < 2000; ++i) {
    // The summaries are far beyond 300 units, and the targets and chains cycle through 97 and 13
    // values, which exercises trimming, repeat grouping and chain limits together.
    JarEvent e = chained(u"burst" + n(i), i % 2 ? u"image.ready" : u"touch.slapped", n(i % 97), n(i % 13));
    e.summary = std::u16string(5000, u'\n');
    queue.admit(e, i);
    if (i % 50 == 0) queue.take_due(i, {});
  }
  EXPECT_LE(queue.size(), 8u);
  EXPECT_EQ(queue.history().size(), 48u);
  // Every newline becomes a space, and the 5000 units are cut to 300.
  for (const QueuedEvent& e : queue.history()) EXPECT_EQ(e.summary, std::u16string(300, u' '));
}

}  // namespace
}  // namespace pimlet
