/*
 * Tests that sound_class_map turns 521 class names into sixteen named events with fixed per-event
 * thresholds, a level gate and no finger-snap threshold. The finger-snapping row is found by name,
 * ignoring case and surrounding whitespace, and the snap event is dropped when no row matches. A
 * list with one name fewer is refused.
 */
#include "voice/sound/sound_classes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pimlet::win {
namespace {

std::vector<std::string> names_with(std::vector<std::pair<int, std::string>> rows) {
  // Builds the placeholders Class 0 to Class 520, then overwrites the listed rows.
  std::vector<std::string> names;
  for (int i = 0; i < 521; ++i) names.push_back("Class " + std::to_string(i));
  for (auto& [i, n] : rows) names[static_cast<std::size_t>(i)] = std::move(n);
  return names;
}

const std::vector<std::pair<int, std::string>> kNamed = {
    {100, "Whistling"}, {101, "Whistle"},  {102, "Finger snapping"},
    {103, "Clapping"},  {104, "Applause"}, {106, "Burping, eructation"},
    {107, "Fart"},      {108, "Bark"},     {109, "Meow"},
    {110, "Siren"},     {111, "Music"},    {0, "Speech"}};

TEST(SoundClassMap, SixteenEventsInOrderWithTheirThresholds) {
  const struct {
    const char* name;
    std::string snap_row;
    std::vector<std::string> events;
  } cases[] = {
      {"as written",
       "Finger snapping",
       {"laugh", "scream", "sigh", "hmm", "wow", "growl", "whistle", "snap", "clap", "burp", "fart", "bark", "meow",
        "siren", "music", "speech"}},
      {"other case and spaces",
       " \tfinger SNAPPING \r\n",
       {"laugh", "scream", "sigh", "hmm", "wow", "growl", "whistle", "snap", "clap", "burp", "fart", "bark", "meow",
        "siren", "music", "speech"}},
      {"no such row",
       "Finger clicking",
       {"laugh", "scream", "sigh", "hmm", "wow", "growl", "whistle", "clap", "burp", "fart", "bark", "meow", "siren",
        "music", "speech"}},
  };
  const std::vector<std::pair<std::string, double>> thresholds = {
      {"laugh", 0.3},    {"scream", 0.3}, {"sigh", 0.1},  {"hmm", 0.15},  {"wow", 0.12}, {"growl", 0.15},
      {"whistle", 0.55}, {"snap", 0.5},   {"clap", 0.5},  {"burp", 0.5},  {"fart", 0.5}, {"bark", 0.65},
      {"meow", 0.65},    {"siren", 0.85}, {"music", 0.5}, {"speech", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = kNamed;
    // rows[2] is row 102, the finger-snapping row.
    rows[2].second = c.snap_row;
    const yamnet::ClassMap map = sound_class_map(names_with(rows));
    std::vector<std::string> events;
    for (const auto& e : map.events()) events.push_back(e.name);
    EXPECT_EQ(events, c.events);
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Thresholds are matched by event name, so the check follows each event even when snap is
      // missing and the later events move up one place.
      for (const auto& [name, t] : thresholds) {
        if (name == events[i]) {
          EXPECT_DOUBLE_EQ(map.event_thresholds()[i], t) << name;
        }
      }
    }
    // Laugh maps to rows 13, 15, 16 and 17 even though they keep placeholder names here; whistle
    // takes the rows named Whistling and Whistle.
    EXPECT_EQ(map.events()[0].classes, (std::vector<std::uint64_t>{13, 15, 16, 17}));
    EXPECT_EQ(map.events()[6].classes, (std::vector<std::uint64_t>{100, 101}));
    EXPECT_FALSE(map.finger_snap_threshold()) << "nothing under finger_snap";
    ASSERT_TRUE(map.gate());
    EXPECT_DOUBLE_EQ(map.gate()->rms_floor, 0.0012);
    EXPECT_DOUBLE_EQ(map.gate()->peak_floor, 0.02);
    EXPECT_DOUBLE_EQ(map.gate()->crest_ratio, 6.0);
  }
  EXPECT_THROW(sound_class_map(std::vector<std::string>(520, "x")), std::invalid_argument);
}

}  // namespace
}  // namespace pimlet::win
