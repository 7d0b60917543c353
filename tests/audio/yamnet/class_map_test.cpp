/*
 * Tests reading a class-map CSV into 521 names, and a ClassMap built from those names. The map
 * holds sound events, each a name with class indices, given by index or by class name. The tests
 * cover per-event thresholds and pooling 521 scores into event scores plus a ranked top list. File
 * cases write text to a temporary file and expect the names or an exact error message. Map cases
 * check that every refused call leaves the current events and thresholds as they were.
 */
#include "audio/yamnet/class_map.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet {
namespace {

using yamnet::ClassMap;

// Gives every class "Class i", then overrides three names to test name matching: 35 differs from
// 400 by a suffix, and 400 and 401 differ only in case.
std::vector<std::string> class_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 521; ++i) names.push_back("Class " + std::to_string(i));
  names[35] = "Whistling";
  names[400] = "Whistle";
  names[401] = "whistle";  // same letters: the later class wins
  return names;
}

// Returns the message of the std::exception that f throws, or "" when f returns normally.
// Exceptions of other types pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Writes the text to a file in the temp directory, named with the process id, and deletes it when
// destroyed. Each call of read parses it again.
class ClassMapFile {
 public:
  explicit ClassMapFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() / ("pimlet-class-map-" + std::to_string(::getpid()) + ".csv")) {
    // Binary mode writes "\r\n" endings unchanged, so the reader itself must deal with carriage
    // returns.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~ClassMapFile() { std::filesystem::remove(path_); }
  std::vector<std::string> read() const { return yamnet::read_class_map(path_.c_str()); }

 private:
  std::filesystem::path path_;
};

// Builds a header line plus n rows of the form "i,/m/i,Name i". For example, rows(1, "\n") gives
// "index,mid,display_name\n0,/m/0,Name 0\n".
std::string rows(int n, const std::string& ending) {
  std::string text = "index,mid,display_name" + ending;
  for (int i = 0; i < n; ++i)
    text += std::to_string(i) + ",/m/" + std::to_string(i) + ",Name " + std::to_string(i) + ending;
  return text;
}

TEST(YamnetClassMapFile, Rows) {
  {
    const auto names = ClassMapFile(rows(521, "\r\n")).read();
    ASSERT_EQ(names.size(), 521u);
    EXPECT_EQ(names[0], "Name 0");
    EXPECT_EQ(names[520], "Name 520");
  }
  {
    // After 518 normal rows the text holds a bare "\n" and a "\r\n", which are skipped as blank
    // lines. Then comes a quoted name that keeps its commas, a name with a trailing space that is
    // trimmed, and a row with four fields whose name is everything after the second comma ("b,c").
    std::string text = rows(518, "\n") + "\n\r\n518,/m/x,\"Speech, synthesized, or not\"\n519,id5,Gamma \n520,a,b,c\n";
    const auto names = ClassMapFile(text).read();
    ASSERT_EQ(names.size(), 521u);
    EXPECT_EQ(names[518], "Speech, synthesized, or not");
    EXPECT_EQ(names[519], "Gamma");
    EXPECT_EQ(names[520], "b,c");
  }
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // For the first case, substr(23) removes the 23-character header line from the second block, so
  // the malformed row sits among ordinary data rows.
  const Case cases[] = {
      {"a row with one comma", rows(10, "\n") + "10,Name only\n" + rows(510, "\n").substr(23), "invalid class map row"},
      // The 522nd row is refused before the malformed row after it is read.
      {"522 rows", rows(522, "\n") + "broken\n", "oversized class map"},
      {"520 rows", rows(520, "\n"), "incomplete class map"},
      {"no header", "", "incomplete class map"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { ClassMapFile(c.text).read(); }), c.error) << c.name;
  EXPECT_EQ(error_of([] { yamnet::read_class_map("/nonexistent/classes.csv"); }), "cannot open class map");
  // A null path raises std::invalid_argument instead of the "cannot open" error.
  EXPECT_THROW(yamnet::read_class_map(nullptr), std::invalid_argument);
}

TEST(YamnetClassMap, Events) {
  EXPECT_EQ(error_of([] { ClassMap(std::vector<std::string>(520)); }), "expected 521 class names");

  ClassMap map(class_names());
  // A new map starts with six built-in events.
  ASSERT_EQ(map.events().size(), 6u);
  EXPECT_EQ(map.events()[0].name, "laugh");
  EXPECT_EQ(map.events()[5].classes, (std::vector<std::uint64_t>{74, 33, 105}));

  using yamnet::EventSpec;
  // Indices are doubles. -1 counts back from the end and gives 520. 3.9 truncates to 3, and 3.0
  // and -518 (521 - 518) also give 3, so duplicates collapse to {3}. Names match after trimming
  // and lowercasing: " WHISTLING\t" finds 35, "whistle" keeps the later of 400 and 401, and
  // unmatched names are dropped. An event left with no classes is dropped whole, so three of the
  // four events remain. They replace the six built-in events.
  map.add_events({EventSpec{"last", {-1.0}}, EventSpec{"three", {3.9, 3.0, -518.0}},
                  EventSpec{"whistle", {std::string(" WHISTLING\t"), std::string("whistle"), std::string("Nothing")}},
                  EventSpec{"unmatched", {std::string("No such class")}}});
  ASSERT_EQ(map.events().size(), 3u);
  EXPECT_EQ(map.events()[0].classes, (std::vector<std::uint64_t>{520}));
  EXPECT_EQ(map.events()[1].classes, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(map.events()[2].classes, (std::vector<std::uint64_t>{35, 401}));

  struct Case {
    const char* name;
    std::vector<EventSpec> specs;
    const char* error;
  };
  // Valid indices run from -521 to 520. The duplicate check counts only events that are kept, so
  // the dropped "x" between the two "bark" entries changes nothing. The count limit applies before
  // empty events are dropped.
  const Case cases[] = {
      {"index 521", {EventSpec{"x", {521.0}}}, "class index"},
      {"index -522", {EventSpec{"x", {-522.0}}}, "class index"},
      {"a NaN index", {EventSpec{"x", {std::nan("")}}}, "nonfinite class index"},
      {"two kept events of one name",
       {EventSpec{"bark", {1.0}}, EventSpec{"x", {std::string("none")}}, EventSpec{"bark", {2.0}}},
       "duplicate event name"},
      {"522 events", std::vector<EventSpec>(522, EventSpec{"x", {}}), "too many sound events"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { map.add_events(c.specs); }), c.error) << c.name;
    // Each refusal comes before any change, so the three events set earlier remain.
    EXPECT_EQ(map.events().size(), 3u) << c.name;  // unchanged
  }

  // When every event is dropped, the events stay as they were.
  ClassMap vocal(class_names());
  // When every spec is dropped, add_events keeps the current events instead of leaving the map
  // empty.
  vocal.add_events({EventSpec{"a", {std::string("none")}}, EventSpec{"b", {}}});
  EXPECT_EQ(vocal.events().size(), 6u);
  EXPECT_EQ(vocal.events()[1].name, "scream");
}

TEST(YamnetClassMap, Thresholds) {
  ClassMap map(class_names());
  map.add_events({{"bark", {1.0}}, {"finger_snap", {2.0}}, {"meow", {3.0}}});
  // Thresholds attach to events by name. An event without one gets 1.0.
  map.set_thresholds({{"bark", 0.65}, {"finger_snap", 0.5}});
  EXPECT_EQ(map.event_thresholds()[0], 0.65);
  EXPECT_EQ(map.event_thresholds()[1], 0.5);
  EXPECT_EQ(map.event_thresholds()[2], 1.0);  // no threshold
  EXPECT_EQ(map.finger_snap_event(), 1u);
  EXPECT_EQ(map.finger_snap_threshold(), 0.5);

  // One infinite value refuses the whole call, so meow's 0.3 is not applied either.
  EXPECT_EQ(error_of([&] { map.set_thresholds({{"meow", 0.3}, {"bark", INFINITY}}); }), "nonfinite sound threshold");
  std::vector<std::pair<std::string, double>> many;
  for (int i = 0; i < 520; ++i) many.push_back({"event " + std::to_string(i), 0.5});
  // Thresholds add up across calls: 2 already set plus 520 is 522, over the limit. After that, 2 +
  // 518 + meow comes to 521, which is accepted.
  EXPECT_EQ(error_of([&] { map.set_thresholds(many); }), "too many sound thresholds");
  EXPECT_EQ(map.event_thresholds()[2], 1.0);  // nothing changed
  many.resize(518);
  map.set_thresholds(many);
  map.set_thresholds({{"meow", 0.3}});  // 521 entries in all
  EXPECT_EQ(map.event_thresholds()[2], 0.3);
}

TEST(YamnetClassMap, Pooling) {
  ClassMap map(class_names());
  // An event's score is the largest score among its classes: "pair" gets 0.5 from class 9 rather
  // than 0.25 from class 7.
  map.add_events({{"pair", {7.0, 9.0}}, {"single", {500.0}}});
  std::vector<float> scores(521, 0.0f);
  scores[9] = 0.5f;
  scores[7] = 0.25f;
  scores[500] = 0.0625f;  // 62.5 thousandths: halves go to even
  scores[300] = 0.12345f;
  scores[20] = 0.5f;  // ties with class 9, whose lower index comes first
  scores[100] = 0.0625f;
  scores[3] = 0.0004f;  // below half a thousandth: 0
  // The returned reference stays valid after the refused calls below, and those calls leave its
  // contents as they were.
  const yamnet::PooledScores& pooled = yamnet::pool_scores(map, {scores.data(), 521});
  EXPECT_EQ(pooled.event_scores, (std::vector<float>{0.5f, 0.0625f}));
  // The top list has eight entries ranked on raw scores, with ties going to the lower index. Each
  // score is then rounded to thousandths, half to even: 0.12345 gives 0.123 and 0.0625 gives
  // 0.062. Class 3 rounds to 0 but ranks above class 0 because its raw 0.0004 is larger. Class 0
  // comes next as the lowest index among the zeros.
  ASSERT_EQ(pooled.top_count, 8u);
  const std::vector<std::pair<std::uint64_t, double>> expected = {{9, 0.5},     {20, 0.5},    {7, 0.25}, {300, 0.123},
                                                                  {100, 0.062}, {500, 0.062}, {3, 0.0},  {0, 0.0}};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(pooled.top[i].index, expected[i].first) << i;
    EXPECT_EQ(pooled.top[i].score, expected[i].second) << i;
  }

  struct Case {
    const char* name;
    std::vector<float> scores;
    const char* error;
  };
  std::vector<float> with_nan(521, 0.0f);
  with_nan[4] = NAN;
  const Case cases[] = {
      {"520 scores", std::vector<float>(520), "expected 521 scores"},
      {"522 scores", std::vector<float>(522), "expected 521 scores"},
      {"a NaN score", with_nan, "nonfinite score"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { yamnet::pool_scores(map, {c.scores.data(), c.scores.size()}); }), c.error) << c.name;
  // A null pointer with count 521 gets the same message as a wrong count.
  EXPECT_EQ(error_of([&] { yamnet::pool_scores(map, {nullptr, 521}); }), "expected 521 scores");
  EXPECT_EQ(pooled.event_scores, (std::vector<float>{0.5f, 0.0625f}));  // kept through the refusals

  // set_events keeps an event with no classes, which add_events would drop. pool_scores then
  // refuses it.
  map.set_events({{"empty", {}}});
  EXPECT_EQ(error_of([&] { yamnet::pool_scores(map, {scores.data(), 521}); }), "empty class group");
}

// trim removes ASCII whitespace, including \v, \f, \r and \n. normalize_name also trims, then
// lowercases ASCII letters only, so the bytes of "Ä" pass through unchanged.
TEST(YamnetClassMap, Names) {
  const struct {
    const char* in;
    const char* trimmed;
    const char* normalized;
  } cases[] = {{" \t Whistling\r\n", "Whistling", "whistling"},
               {"\v\fBurping, ERUCTATION ", "Burping, ERUCTATION", "burping, eructation"},
               {"   ", "", ""},
               {"Ä b", "Ä b", "Ä b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(yamnet::trim(c.in), c.trimmed);
    EXPECT_EQ(yamnet::normalize_name(c.in), c.normalized);
  }
}

}  // namespace
}  // namespace pimlet
