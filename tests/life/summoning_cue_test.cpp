/*
 * Tests track_phrase, which records up to the state's limit of distinct phrases after a summoning
 * and returns the catalog cue for a phrase already recorded or still fitting. With no turns list
 * there is no cue. A full list cues only phrases it holds, compared case-sensitively, and a limit
 * of 0 never cues.
 */
#include "life/summoning_cue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/text_catalog.h"

namespace pimlet {
namespace {

TEST(TrackPhrase, CuesTheFirstDistinctTurnsAfterASummoning) {
  const std::u16string cue = catalog_wtext(116);
  ASSERT_FALSE(cue.empty());

  SummoningState none;
  EXPECT_EQ(track_phrase(none, u"hello"), u"");
  EXPECT_FALSE(none.turns.has_value());

  SummoningState state{std::vector<std::u16string>{}, 5};
  EXPECT_EQ(track_phrase(state, u"hello"), cue);
  EXPECT_EQ(track_phrase(state, u"hello"), cue);
  EXPECT_EQ(*state.turns, std::vector<std::u16string>{u"hello"});

  SummoningState full{std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"e"}, 5};
  EXPECT_EQ(track_phrase(full, u"c"), cue);
  EXPECT_EQ(track_phrase(full, u"f"), u"");
  EXPECT_EQ(track_phrase(full, u"C"), u"");
  EXPECT_EQ(full.turns->size(), 5u);

  SummoningState closed{std::vector<std::u16string>{}, 0};
  EXPECT_EQ(track_phrase(closed, u"hello"), u"");
  EXPECT_TRUE(closed.turns->empty());
}

}  // namespace
}  // namespace pimlet
