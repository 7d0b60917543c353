/*
 * Tests the check that decides whether the jar window is hidden behind other windows. A Rect is
 * left, top, right, bottom, and touching edges do not overlap. clip_to_monitors cuts the jar's
 * frame to the monitors, subtract_rect removes each covering window above from the remaining
 * pieces, and OcclusionTest::covered answers covered when nothing remains. adjust_by_extents turns
 * a client rectangle and frame extents into a frame; caps on pieces and walked windows make
 * covered answer false instead of working on.
 */
#include "app/visibility_watch.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace pimlet::win {
namespace {

// opaque sets bounds and frame alike; a case that needs a shadow margin changes frame afterwards.
StackedWindow opaque(const Rect& frame) {
  StackedWindow window;
  window.bounds = frame;
  window.frame = frame;
  return window;
}

// The jar is shown, not minimised and not in front, so only the windows above decide the answer.
StackSnapshot jar_at(const Rect& frame, std::vector<StackedWindow> above) {
  StackSnapshot stack;
  stack.jar_visible = true;
  stack.jar_frame = frame;
  stack.above = std::move(above);
  return stack;
}

TEST(VisibilityRectsTest, BoundingRect) {
  // With no rectangles the result is inverted, with left and top at INT_MAX, so it is empty.
  EXPECT_EQ(bounding_rect({}), (Rect{INT_MAX, INT_MAX, INT_MIN, INT_MIN}));
  const std::vector<Rect> rects = {{10, 20, 30, 40}, {-5, 25, 15, 50}};
  EXPECT_EQ(bounding_rect(rects), (Rect{-5, 20, 30, 50}));
}

TEST(VisibilityRectsTest, ClipToMonitors) {
  const std::vector<Rect> monitors = {{0, 0, 1000, 1000}, {1000, 0, 2000, 1000}, {3000, 0, 4000, 1000}};
  std::vector<Rect> out;
  // A rectangle spanning two monitors becomes one piece per monitor, split at x 1000; out is
  // replaced on each call.
  clip_to_monitors({900, 100, 1100, 300}, monitors, out);
  EXPECT_EQ(out, (std::vector<Rect>{{900, 100, 1000, 300}, {1000, 100, 1100, 300}}));
  clip_to_monitors({2100, 100, 2900, 300}, monitors, out);  // between the monitors
  EXPECT_TRUE(out.empty());
  // With no monitors the rectangle is kept whole, unless it has zero width as in the next call.
  clip_to_monitors({5, 5, 10, 10}, {}, out);
  EXPECT_EQ(out, (std::vector<Rect>{{5, 5, 10, 10}}));
  clip_to_monitors({5, 5, 5, 10}, {}, out);
  EXPECT_TRUE(out.empty());
}

TEST(VisibilityRectsTest, SubtractKeepsPieceOrder) {
  struct Case {
    const char* name;
    std::vector<Rect> pieces;
    Rect cut;
    std::vector<Rect> expected;
  };
  // Each split yields the bands above, below, left and right of the cut in that order, and pieces
  // the cut misses keep their place. The side bands span only the cut's height: 40 to 60 in the
  // first case.
  const Case cases[] = {
      {"hole in the middle: above, below, left, right",
       {{0, 0, 100, 100}},
       {40, 40, 60, 60},
       {{0, 0, 100, 40}, {0, 60, 100, 100}, {0, 40, 40, 60}, {60, 40, 100, 60}}},
      {"touching edges do not overlap", {{0, 0, 100, 100}}, {100, 0, 200, 100}, {{0, 0, 100, 100}}},
      {"covering cut leaves nothing", {{10, 10, 20, 20}}, {0, 0, 100, 100}, {}},
      {"cut over the left half of the second piece",
       {{0, 0, 10, 10}, {20, 0, 40, 10}},
       {15, -5, 30, 20},
       {{0, 0, 10, 10}, {30, 0, 40, 10}}},
      {"cut across the top band", {{0, 0, 100, 100}}, {-10, -10, 110, 30}, {{0, 30, 100, 100}}},
  };
  std::vector<Rect> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(subtract_rect(c.pieces, c.cut, out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(VisibilityRectsTest, SubtractGivesUpBeyond1024Pieces) {
  // A row of separate squares; a thin cut through the first splits it in two.
  const auto row = [](int count) {
    std::vector<Rect> pieces;
    for (int i = 0; i < count; ++i) pieces.push_back({i * 10, 0, i * 10 + 9, 9});
    return pieces;
  };
  // The cut at x 3..4 splits the first square into x 0..3 and 4..9, adding one piece. So 1023
  // squares give 1024 pieces, which is allowed, while 1024 squares give 1025 and subtract_rect
  // returns false.
  const Rect cut{3, -5, 4, 20};
  std::vector<Rect> out;
  EXPECT_TRUE(subtract_rect(row(1023), cut, out));
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_FALSE(subtract_rect(row(1024), cut, out));
}

TEST(VisibilityRectsTest, FrameExtentsFromOtherClientsAreBounded) {
  const Rect client{100, 100, 300, 300};
  const unsigned long frame[] = {2, 3, 20, 4};
  // Extents are read as left, right, top, bottom. Growing moves left by 2, top by 20, right by 3
  // and bottom by 4, and shrinking moves each edge the other way.
  EXPECT_EQ(platform::adjust_by_extents(client, frame, true), (Rect{98, 80, 303, 304}));
  EXPECT_EQ(platform::adjust_by_extents(client, frame, false), (Rect{102, 120, 297, 296}));
  // Hostile values cannot overflow the arithmetic; the shrunk frame is simply empty.
  const unsigned long huge[] = {0xFFFFFFFFul, 0xFFFFFFFFul, 0xFFFFFFFFul, 0xFFFFFFFFul};
  // Each extent is limited to 65535 before use.
  EXPECT_EQ(platform::adjust_by_extents(client, huge, true), (Rect{100 - 65535, 100 - 65535, 300 + 65535, 300 + 65535}));
  EXPECT_TRUE(platform::adjust_by_extents(client, huge, false).empty());
  const unsigned long short_list[] = {1, 2};
  // With fewer than four values the client rectangle comes back unchanged.
  EXPECT_EQ(platform::adjust_by_extents(client, short_list, true), client);
}

TEST(OcclusionTestTest, CoverTable) {
  const Rect jar{100, 100, 300, 300};
  const std::vector<Rect> screen = {{0, 0, 1920, 1080}};
  const auto with = [](StackedWindow window, auto change) {
    change(window);
    return window;
  };
  const StackedWindow full = opaque({0, 0, 1920, 1080});
  struct Case {
    const char* name;
    std::vector<StackedWindow> above;
    bool covered;
  };
  // Here a layered window covers only at alpha 255 with a readable alpha and no colour key.
  // Click-through, cloaked, minimised and hidden windows do not cover. Cover uses frame, not
  // bounds, so the shadow case's 120..280 frame leaves a border of the 100..300 jar showing.
  const Case cases[] = {
      {"maximised opaque window", {full}, true},
      {"two halves together", {opaque({0, 0, 200, 400}), opaque({200, 0, 400, 400})}, true},
      {"left half alone", {opaque({0, 0, 200, 400})}, false},
      {"right half alone", {opaque({200, 0, 400, 400})}, false},
      {"click-through", {with(full, [](StackedWindow& w) { w.click_through = true; })}, false},
      {"layered at alpha 254", {with(full, [](StackedWindow& w) { w.layered = true, w.alpha = 254; })}, false},
      {"layered at alpha 255", {with(full, [](StackedWindow& w) { w.layered = true, w.alpha = 255; })}, true},
      {"layered with a colour key",
       {with(full, [](StackedWindow& w) { w.layered = true, w.colour_key = true; })}, false},
      {"layered, attributes unreadable",
       {with(full, [](StackedWindow& w) { w.layered = true, w.alpha_known = false; })}, false},
      {"on another desktop", {with(full, [](StackedWindow& w) { w.cloaked = true; })}, false},
      {"minimised", {with(full, [](StackedWindow& w) { w.minimized = true; })}, false},
      {"not shown", {with(full, [](StackedWindow& w) { w.visible = false; })}, false},
      {"shadow margins do not cover",
       {with(opaque({90, 90, 310, 310}), [](StackedWindow& w) { w.frame = {120, 120, 280, 280}; })}, false},
      {"nothing above", {}, false},
  };
  OcclusionTest test;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test.covered(jar_at(jar, c.above), screen), c.covered);
  }
}

TEST(OcclusionTestTest, JarAcrossTwoMonitors) {
  const std::vector<Rect> monitors = {{0, 0, 1000, 1000}, {1000, 0, 2000, 1000}};
  OcclusionTest test;
  const Rect jar{900, 100, 1100, 300};
  // The window over x 800..1000 covers only the left monitor's part of the jar; 1000..1100 on the
  // right monitor stays visible until a second window covers it.
  EXPECT_FALSE(test.covered(jar_at(jar, {opaque({800, 0, 1000, 1000})}), monitors));
  EXPECT_TRUE(test.covered(jar_at(jar, {opaque({800, 0, 1000, 1000}), opaque({1000, 0, 1200, 1000})}), monitors));
  // The part below the monitors is seen by nobody and needs no cover.
  EXPECT_TRUE(test.covered(jar_at({900, 900, 1100, 1100}, {opaque({800, 800, 1200, 1000})}), monitors));
  // Off every monitor: nothing to cover.
  EXPECT_FALSE(test.covered(jar_at({5000, 0, 5100, 100}, {opaque({4000, 0, 6000, 1000})}), monitors));
  // Without monitors (automation keeps the jar off-screen) the whole frame counts.
  EXPECT_TRUE(test.covered(jar_at({-1400, 0, -100, 800}, {opaque({-2000, 0, 0, 1000})}), {}));
}

TEST(OcclusionTestTest, JarInFrontHiddenOrMinimisedIsNeverCovered) {
  const std::vector<Rect> screen = {{0, 0, 1920, 1080}};
  OcclusionTest test;
  StackSnapshot stack = jar_at({100, 100, 300, 300}, {opaque({0, 0, 1920, 1080})});
  stack.jar_foreground = true;
  EXPECT_FALSE(test.covered(stack, screen));
  // A jar in front is answered without examining any window, so last_walked stays 0.
  EXPECT_EQ(test.last_walked, 0);
  stack.jar_foreground = false;
  stack.jar_minimized = true;
  EXPECT_FALSE(test.covered(stack, screen));
  stack.jar_minimized = false;
  stack.jar_visible = false;
  EXPECT_FALSE(test.covered(stack, screen));
}

TEST(OcclusionTestTest, ShatteredRegionAnswersNotCovered) {
  // 40 horizontal and 40 vertical slivers cut the jar into 41 × 41 pieces, more than 1,024; the
  // full cover after them would otherwise answer covered.
  const Rect jar{0, 0, 2000, 2000};
  std::vector<StackedWindow> above;
  // Each sliver is 1 px thick and spans the jar, so 40 of them leave 41 bands. The 40 vertical
  // ones split each band into 41 again, 1681 pieces in all.
  for (int i = 0; i < 40; ++i) above.push_back(opaque({-10, 20 + 40 * i, 2010, 21 + 40 * i}));
  for (int i = 0; i < 40; ++i) above.push_back(opaque({20 + 40 * i, -10, 21 + 40 * i, 2010}));
  std::vector<StackedWindow> fewer(above.begin(), above.begin() + 40);
  fewer.push_back(opaque({-10, -10, 2010, 2010}));
  above.push_back(opaque({-10, -10, 2010, 2010}));
  OcclusionTest test;
  // With only the horizontal slivers, 41 bands stay under the cap, and the full cover then removes
  // them all.
  EXPECT_TRUE(test.covered(jar_at(jar, fewer), {}));
  EXPECT_FALSE(test.covered(jar_at(jar, above), {}));
}

TEST(OcclusionTestTest, WalksAtMost256Windows) {
  std::vector<StackedWindow> above;
  // These 300 one-pixel windows lie far right of the jar and use up the walk budget, so the
  // covering window after them is never examined.
  for (int i = 0; i < 300; ++i) above.push_back(opaque({5000 + i, 0, 5001 + i, 1}));
  above.push_back(opaque({0, 0, 1920, 1080}));  // the 301st would cover
  OcclusionTest test;
  EXPECT_FALSE(test.covered(jar_at({100, 100, 300, 300}, above), {}));
  // last_walked holds how many windows above the last call examined.
  EXPECT_EQ(test.last_walked, 256);
}

}  // namespace
}  // namespace pimlet::win
