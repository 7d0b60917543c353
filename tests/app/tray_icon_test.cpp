/*
 * Tests the tray's drawn paw icon and its menu model. draw_paw returns size × size pixels with
 * alpha in the top byte and colour in the low 24 bits, and write_paw_icons saves three PNG files.
 * tray_menu_items builds a tree of TrayMenuItem from a TrayMenuState, and menu_command maps an
 * item id to a command number. The helpers leaves and find flatten that tree, so ids can be
 * checked regardless of submenu nesting.
 */
#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/process.h"

#include "app/paw_icon.h"

namespace pimlet::win {
namespace {

// The leaves of the menu (submenu items in place), separators and the submenu's own item left out.
void leaves(const std::vector<TrayMenuItem>& items, std::vector<const TrayMenuItem*>& out) {
  // Depth-first, so leaves come out in menu order with each submenu's items in its place.
  for (const TrayMenuItem& item : items) {
    if (!item.children.empty()) {
      leaves(item.children, out);
    } else if (!item.separator) {
      out.push_back(&item);
    }
  }
}

// Linear search over the leaves; it returns null when no leaf has the id, so callers dereference
// only ids they know exist.
const TrayMenuItem* find(const std::vector<TrayMenuItem>& items, int id) {
  std::vector<const TrayMenuItem*> all;
  leaves(items, all);
  for (const TrayMenuItem* item : all) {
    if (item->id == id) return item;
  }
  return nullptr;
}

TEST(PawIconTest, SixteenPixelAlphaSteps) {
  const std::vector<std::uint32_t> pixels = draw_paw(16, 0xFA5C33);
  ASSERT_EQ(pixels.size(), 256u);
  std::set<std::uint32_t> allowed{0};
  // Allowed alphas are c/16 of full coverage rounded to 255ths, for c from 0 to 16: c = 1 gives
  // (255 + 8) / 16 = 16, and c = 16 gives 255.
  for (std::uint32_t c = 1; c <= 16; ++c) allowed.insert((c * 255 + 8) / 16);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint32_t alpha = pixels[i] >> 24;
    EXPECT_TRUE(allowed.count(alpha)) << "pixel " << i << " alpha " << alpha;
    // The colour is not premultiplied; an empty pixel is all zero.
    EXPECT_EQ(pixels[i] & 0xFFFFFFu, alpha != 0 ? 0xFA5C33u : 0u);
  }
  // The pad's centre (0.50, 0.68) is solid; the corners are empty.
  EXPECT_EQ(pixels[10 * 16 + 8] >> 24, 255u);
  // Pixels are row-major: row 10 is 0.68 × 16 ≈ 10.9 down, and columns 7 and 8 sit around 0.50 ×
  // 16 = 8 across.
  EXPECT_EQ(pixels[10 * 16 + 7] >> 24, 255u);
  // Indexes 0, 15, 240 and 255 are the four corners of the 16 × 16 grid.
  for (const std::size_t corner : {0u, 15u, 240u, 255u}) EXPECT_EQ(pixels[corner], 0u);
}

TEST(PawIconTest, LargeIconCoversTheEllipsesArea) {
  const std::vector<std::uint32_t> pixels = draw_paw(256, 0xFFFFFF);
  ASSERT_EQ(pixels.size(), 256u * 256u);
  double sum = 0;
  // Summed coverage over the pixel count is the painted share of the square: the ellipse terms add
  // to 0.0979, and times π that is about 0.307.
  for (const std::uint32_t pixel : pixels) sum += (pixel >> 24) / 255.0;
  // π·(0.25·0.21 + 2·0.09·0.12 + 2·0.095·0.125): the five ellipses do not overlap.
  EXPECT_NEAR(sum / pixels.size(), 0.307, 0.001);
}

TEST(PawIconTest, SizesAndColours) {
  // Sizes from 1 to 256 are drawn; 0 and 257 give no pixels.
  EXPECT_TRUE(draw_paw(0, 0).empty());
  EXPECT_TRUE(draw_paw(257, 0).empty());
  EXPECT_EQ(draw_paw(1, 0).size(), 1u);
  EXPECT_EQ(paw_colour(0, false), 0x8E8E93u);
  EXPECT_EQ(paw_colour(1, false), 0xFFFFFFu);
  EXPECT_EQ(paw_colour(1, true), 0x000000u);
  EXPECT_EQ(paw_colour(2, true), 0xFA5C33u);
}

TEST(PawIconTest, WritesThreePngFiles) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs apart, and removing the parent at the end takes the tray
  // folder with it.
  const fs::path folder =
      fs::temp_directory_path() / ("pimlet-paws-" + std::to_string(platform::current_process_id())) / "tray";
  ASSERT_TRUE(write_paw_icons(folder, 32, false));
  for (int index = 0; index < 3; ++index) {
    std::ifstream in(folder / ("pimlet-paw-" + std::to_string(index) + ".png"), std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    // A PNG file starts with one byte and then the letters PNG, so bytes 1 to 3 are compared.
    EXPECT_EQ(std::string(signature + 1, 3), "PNG") << index;
  }
  EXPECT_FALSE(write_paw_icons(folder, 0, false));
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
}

TEST(TrayMenuTest, IdsMapToCommands) {
  // Ids 1 to 13 map to id − 1; 0, 14 and −1 fall outside and map to 0, the same as id 1.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {7, 6}, {9, 8}, {13, 12}, {14, 0}, {-1, 0}};
  for (const auto& [id, command] : cases) EXPECT_EQ(menu_command(id), command) << "id " << id;
}

TEST(TrayMenuTest, ItemsInOrderWithEveryIdOnce) {
  const std::vector<TrayMenuItem> items = tray_menu_items({});
  std::vector<const TrayMenuItem*> all;
  leaves(items, all);
  std::vector<int> ids;
  for (const TrayMenuItem* item : all) ids.push_back(item->id);
  // Every leaf id from 1 to 13 appears exactly once, in order.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(find(items, 6)->text, "Begin again (a new summoning)");
  EXPECT_EQ(find(items, 11)->text, "About Pimlet (V: 0.1.33)");
  EXPECT_EQ(find(items, 12)->text, "Check for Updates\u2026");
  // items[7] counts top-level entries, separators included; it is the submenu item that leaves
  // skips.
  EXPECT_EQ(items[7].text, "Rendering");
  TrayMenuState no_version;
  no_version.version.clear();
  // An empty version is shown as a question mark.
  EXPECT_EQ(find(tray_menu_items(no_version), 11)->text, "About Pimlet (V: ?)");
}

TEST(TrayMenuTest, ChecksFollowTheSettings) {
  struct Case {
    const char* name;
    TrayMenuState state;
    std::vector<int> checked;
  };
  TrayMenuState defaults;
  TrayMenuState all_on;
  all_on.microphone_enabled = true;
  all_on.audio_muted = true;
  all_on.always_on_top = true;
  all_on.quality = "high";
  TrayMenuState off;
  off.microphone_enabled = false;
  off.quality = "low";
  TrayMenuState odd;
  odd.quality = "ultra";
  // Check 2 follows microphone_enabled, 3 audio_muted and 10 always_on_top. Radio items 7, 8 and 9
  // follow quality low, medium (also empty) and high, and any other quality checks none of them.
  const Case cases[] = {
      {"defaults: empty quality checks Medium", defaults, {2, 8}},
      {"everything on", all_on, {2, 3, 9, 10}},
      {"microphone off, low", off, {7}},
      {"unknown quality checks nothing", odd, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const TrayMenuItem*> all;
    const std::vector<TrayMenuItem> items = tray_menu_items(c.state);
    leaves(items, all);
    std::vector<int> checked;
    for (const TrayMenuItem* item : all) {
      if (item->active) checked.push_back(item->id);
    }
    EXPECT_EQ(checked, c.checked);
    for (int id = 7; id <= 9; ++id) EXPECT_TRUE(find(items, id)->radio);
  }
}

TEST(TrayMenuTest, StatusLineIsGrayedAndShowsAmpersandOnce) {
  TrayMenuState state;
  state.label = "Rock & roll";
  const std::vector<TrayMenuItem> items = tray_menu_items(state);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[0].text, "Rock & roll");
  // The status line at the top carries the label as given and cannot be chosen, while item 13 can.
  EXPECT_FALSE(items[0].sensitive);
  EXPECT_TRUE(find(items, 13)->sensitive);
}

}  // namespace
}  // namespace pimlet::win
