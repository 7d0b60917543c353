/*
 * Checks that a LifeState built with no hooks starts empty, with its sequence counter at 1 and a
 * clock reading 0. It also checks that hooks survive a move and are consulted on each call, and
 * that take_seq numbers wants, encounters and evidence from one shared counter.
 */
#include "life/life_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pimlet {
namespace {

TEST(LifeState, EmptyState) {
  LifeState state({});
  EXPECT_EQ(state.world.dump(), R"({"objects":{"nearby":[]}})");
  EXPECT_EQ(state.next_seq, 1u);
  // With no clock hook, now() reports 0 rather than failing.
  EXPECT_EQ(state.now(), 0);
  EXPECT_TRUE(state.wants.empty());
  EXPECT_TRUE(state.encounters.empty());
  EXPECT_TRUE(state.evidence.empty());
  EXPECT_TRUE(state.dispositions.empty());
  EXPECT_TRUE(state.knowledge.empty());
  EXPECT_FALSE(state.last_event.has_value());
  EXPECT_TRUE(state.last_encounter_target.empty());

  const Want want;
  EXPECT_EQ(want.engine.dump(), "{}");
  EXPECT_FALSE(want.request.has_value());
  EXPECT_EQ(want.seq, 0u);
}

TEST(LifeState, HooksAndSequence) {
  double time = 1234;
  LifeState built({[&] { return time; }, [] { return std::string("id-1"); }});
  LifeState state(std::move(built));
  EXPECT_EQ(state.now(), 1234);
  // The clock lambda captures time by reference, so this proves now() calls the hook each time
  // instead of keeping the value read at construction.
  time = 99;
  EXPECT_EQ(state.now(), 99);
  EXPECT_EQ(state.make_id(), "id-1");

  // Three kinds of record draw from the same counter, so their seqs run 1, 2, 3 and next_seq is
  // left at 4.
  Want want;
  want.seq = state.take_seq();
  Encounter encounter;
  encounter.seq = state.take_seq();
  EvidenceEntry entry;
  entry.seq = state.take_seq();
  EXPECT_EQ(want.seq, 1u);
  EXPECT_EQ(encounter.seq, 2u);
  EXPECT_EQ(entry.seq, 3u);
  EXPECT_EQ(state.next_seq, 4u);
}

}  // namespace
}  // namespace pimlet
