/*
 * Tests the geometry behind placing the main window. place_frame chooses where the frame goes at
 * start from a saved FrameRecord, the current frame and the monitors, and compact_frame switches
 * between full and compact size. mul_div and helpers for minimum size and monitor lookup support
 * them. Each Monitor holds its full rectangle, its work area and its DPI, and the cases show sizes
 * and margins scaling with the target monitor's DPI.
 */
#include "app/window_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace pimlet::win {
namespace {

// Rect stores edges, so sized turns a width and height into right and bottom.
Rect sized(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

// A 1920 × 1080 primary at 96 DPI with a 40 px panel at the bottom, and a 4K one at 192 DPI to its right.
const std::vector<Monitor> one_screen = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}};
const std::vector<Monitor> two_screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
                                          {{1920, 0, 3840, 2160}, {1920, 0, 3840, 2160}, 192}};

FrameRecord record(int x, int y, int width, int height, int dpi, bool maximized = false) {
  FrameRecord saved;
  saved.x = x;
  saved.y = y;
  saved.width = width;
  saved.height = height;
  saved.dpi = dpi;
  saved.maximized = maximized;
  return saved;
}

TEST(WindowFrameTest, MulDivRoundsHalfAwayFromZero) {
  EXPECT_EQ(mul_div(1280, 144, 96), 1920);
  EXPECT_EQ(mul_div(5, 1, 2), 3);
  // Halves round away from zero in both signs: 2.5 becomes 3 and −2.5 becomes −3.
  EXPECT_EQ(mul_div(-5, 1, 2), -3);
  EXPECT_EQ(mul_div(1920, 96, 144), 1280);
  // A zero divisor yields −1 instead of dividing.
  EXPECT_EQ(mul_div(7, 1, 0), -1);
}

TEST(WindowFrameTest, PlacementTable) {
  struct Case {
    const char* name;
    PlacementInput input;
    const std::vector<Monitor>* monitors;
    std::optional<Rect> move;
    bool maximize_on_show;
  };
  // first marks a first run with a 640 × 480 current frame; most cases copy it and add a saved
  // record or flags.
  PlacementInput first;
  first.first = true;
  first.current = sized(100, 100, 640, 480);

  PlacementInput scaled = first;
  // The saved size scales from 144 to 96 DPI: mul_div(1920, 96, 144) = 1280 and 1200 becomes 800.
  // The saved maximised flag turns into maximize_on_show.
  scaled.saved = record(200, 100, 1920, 1200, 144, true);

  PlacementInput gone = first;
  // The saved size is kept but moved to the primary's top-right corner: 1920 − 12 − 800 = 1108.
  gone.saved = record(5000, 100, 800, 600, 96);  // on a monitor that is no longer there

  PlacementInput on_screen = first;
  on_screen.saved = record(300, 200, 800, 600, 96);

  PlacementInput doubled = first;
  // x 2000 is on the second screen, so 800 × 600 saved at 96 DPI doubles to 1600 × 1200 while the
  // position stays.
  doubled.saved = record(2000, 100, 800, 600, 96);  // lands on the 192 DPI monitor

  PlacementInput zero_dpi = first;
  zero_dpi.saved = record(300, 200, 800, 600, 0);

  PlacementInput empty_saved = first;
  empty_saved.saved = record(300, 200, 0, 600, 96);  // ignored: the first-run size applies

  PlacementInput shown_inside;
  shown_inside.current = sized(100, 100, 800, 600);

  PlacementInput shown_off;
  shown_off.current = sized(3700, 100, 800, 600);  // partly right of the second screen
  // The cursor picks the second screen, and the frame goes to its top-right with the 12 px margin
  // doubled at 192 DPI: 3840 − 24 − 800 = 3016, with top 24.
  shown_off.cursor_x = 2500;
  shown_off.cursor_y = 500;

  PlacementInput maximized = shown_off;
  maximized.maximized_or_minimized = true;

  PlacementInput automation = first;
  // Automation puts the 1280 × 800 first-run frame 64 px left of the leftmost screen edge, at top
  // 0.
  automation.automation = true;

  PlacementInput too_big;
  // Larger than the work area, it is cut to 1920 − 24 by 1040 − 24, leaving 12 px on each side.
  too_big.saved = record(0, 0, 3000, 2000, 96);

  // A first run places 1280 × 800 with a 12 px margin from the work area's top and right: right is
  // 1920 − 12 = 1908 and left is 1908 − 1280 = 628.
  const Case cases[] = {
      {"first run: 1280 x 800, 12 px from the top and right", first, &one_screen, Rect{628, 12, 1908, 812}, false},
      {"saved at 144 DPI, restored at 96", scaled, &one_screen, sized(200, 100, 1280, 800), true},
      {"saved outside every work area: primary's top-right", gone, &one_screen, sized(1108, 12, 800, 600), false},
      {"saved fully on a monitor stays", on_screen, &two_screens, sized(300, 200, 800, 600), false},
      {"saved at 96 DPI on a 192 DPI monitor", doubled, &two_screens, sized(2000, 100, 1600, 1200), false},
      {"saved DPI 0 counts as 96", zero_dpi, &one_screen, sized(300, 200, 800, 600), false},
      {"saved without width is none", empty_saved, &one_screen, Rect{628, 12, 1908, 812}, false},
      {"shown fully inside a work area: no move", shown_inside, &two_screens, std::nullopt, false},
      {"shown partly off-screen: the cursor's monitor", shown_off, &two_screens, sized(3016, 24, 800, 600), false},
      {"maximised without saved frame is left alone", maximized, &two_screens, std::nullopt, false},
      {"automation: left of every screen", automation, &two_screens, sized(-64 - 1280, 0, 1280, 800), false},
      {"larger than the work area is cut to it", too_big, &one_screen, sized(12, 12, 1896, 1016), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlacementResult result = place_frame(c.input, *c.monitors, 0);
    EXPECT_EQ(result.move, c.move);
    EXPECT_EQ(result.maximize_on_show, c.maximize_on_show);
  }
}

TEST(WindowFrameTest, PlacementWithoutMonitorsDoesNothing) {
  PlacementInput input;
  input.first = true;
  // Without monitors there is nothing to place on, so no move is returned even on a first run.
  EXPECT_FALSE(place_frame(input, {}, 0).move);
}

TEST(WindowFrameTest, CompactTurnsBigIntoSmallAndBackExactly) {
  const Rect work{0, 0, 1920, 1040};
  const Rect full = sized(101, 20, 1600, 1000);
  // Compacting keeps the top and the horizontal centre: 101 + 800 = 901, minus half of 460, gives
  // 671. saved remembers the full frame.
  const CompactResult small = compact_frame(full, work, 96, std::nullopt);
  EXPECT_EQ(small.frame, sized(671, 20, 460, 520));
  EXPECT_EQ(small.frame.left + small.frame.right, full.left + full.right);  // same centre
  ASSERT_TRUE(small.saved);
  EXPECT_EQ(*small.saved, full);

  // Given the remembered frame, compacting again restores it exactly and clears saved.
  const CompactResult back = compact_frame(small.frame, work, 96, small.saved);
  EXPECT_EQ(back.frame, full);
  EXPECT_FALSE(back.saved);
}

TEST(WindowFrameTest, CompactTable) {
  struct Case {
    const char* name;
    Rect current;
    Rect work;
    int dpi;
    Rect expected;
  };
  // Without a remembered frame the window grows to 85% of the work area, at most 1600 wide, and is
  // centred. For example, 884 is 85% of 1040, at (1920 − 1600) / 2 = 160 and (1040 − 884) / 2 =
  // 78. The 460 × 520 compact size becomes 690 × 780 at 144 DPI, and it is pulled back inside the
  // work area when centring would leave it.
  const Case cases[] = {
      {"small without remembered frame: default full size, centred", sized(300, 300, 500, 560), {0, 0, 1920, 1040},
       96, sized(160, 78, 1600, 884)},
      {"small work area: 85% but never below the minimum", sized(0, 0, 500, 560), {0, 0, 800, 600}, 96,
       sized(60, 45, 680, 510)},
      {"work area below the minimum: the work area", sized(0, 0, 300, 300), {0, 0, 350, 400}, 96,
       sized(0, 0, 350, 400)},
      {"at 144 DPI the compact size scales", sized(0, 0, 2400, 1500), {0, 0, 2880, 1560}, 144,
       sized(855, 0, 690, 780)},
      {"compact stays inside the work area", sized(-600, 10, 1000, 900), {0, 0, 1920, 1040}, 96,
       sized(0, 10, 460, 520)},
      {"DPI 0 counts as 96", sized(0, 0, 1600, 1000), {0, 0, 1920, 1040}, 0, sized(570, 0, 460, 520)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_frame(c.current, c.work, c.dpi, std::nullopt).frame, c.expected);
  }
}

TEST(WindowFrameTest, MinimumVisibleSize) {
  // The minimum scales from 390 × 440 at 96 DPI: × 1.5 at 144 gives 585 × 660, and DPI 0 counts as
  // 96.
  EXPECT_EQ(minimum_visible_size(96), (Size{390, 440}));
  EXPECT_EQ(minimum_visible_size(144), (Size{585, 660}));
  EXPECT_EQ(minimum_visible_size(0), (Size{390, 440}));
}

TEST(WindowFrameTest, NearestMonitor) {
  // monitor_nearest picks the monitor sharing more of the rectangle, the closest one when none
  // overlaps, and −1 with no monitors; monitor_at picks by the point given.
  EXPECT_EQ(monitor_nearest(two_screens, sized(1800, 0, 400, 400)), 1);  // more of it on the second
  EXPECT_EQ(monitor_nearest(two_screens, sized(-900, 0, 400, 400)), 0);  // off-screen left
  EXPECT_EQ(monitor_nearest({}, sized(0, 0, 1, 1)), -1);
  EXPECT_EQ(monitor_at(two_screens, 5000, 100), 1);
  EXPECT_EQ(monitor_at(two_screens, 10, 10), 0);
}

}  // namespace
}  // namespace pimlet::win
