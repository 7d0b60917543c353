/*
 * Checks startup_mark and startup_marks. startup_mark logs a "[startup] name ms" line the first
 * time a milestone is marked, and startup_marks reads a process-wide table of recorded names with
 * their times. That table cannot be reset, so each scenario runs in a child started by run_self
 * with TRACE_SCENARIO set. The child prints the recorded names and whether their times never
 * decrease, and the parent counts logged lines in the child's output.
 */
#include "app/startup_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

// The mark table is process-wide, so each scenario runs in a fresh child.
TEST(StartupTraceChild, Scenario) {
  // Outside a child this test skips, so a normal run never touches the shared table.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of StartupTrace tests";
  const std::string scenario = std::getenv("TRACE_SCENARIO");
  if (scenario == "once") {
    startup_mark("log");
    startup_mark("process");
    startup_mark("log");
  } else if (scenario == "long names") {
    const std::string a = std::string(39, 'n') + "A";
    const std::string b = std::string(39, 'n') + "B";
    startup_mark(a.c_str());
    startup_mark(b.c_str());  // same first 39 characters: the same milestone
  } else if (scenario == "full table") {
    // The table holds 48 names: m0..m47 are recorded, and m48 is logged but dropped.
    for (int i = 0; i < 49; ++i) startup_mark(("m" + std::to_string(i)).c_str());
    startup_mark("m48");  // not recorded, so logged again
    startup_mark("m0");
  } else if (scenario == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // Thread t marks names (7t + i) mod 30 for i from 0 to 19, so together the four threads
        // cover t0..t29: exactly 30 distinct names, many marked at once from several threads.
        for (int i = 0; i < 20; ++i) startup_mark(("t" + std::to_string((t * 7 + i) % 30)).c_str());
      });
    }
    for (auto& t : threads) t.join();
  }
  std::printf("recorded:");
  double last = -1;
  bool ordered = true;
  for (const auto& m : startup_marks()) {
    std::printf(" %s", m.name.c_str());
    // A time must be non-negative and at least the previous one for the table to count as ordered.
    ordered = ordered && m.ms >= last && m.ms >= 0;
    last = m.ms;
  }
  std::printf("\nordered=%d\n", ordered ? 1 : 0);
}

struct Outcome {
  int logged_lines = 0;
  std::string output;
};

// Marks are timed before the table is locked, so threads may record them out of time order.
Outcome run(const char* scenario, bool one_thread = true) {
  const auto child = test::run_self({"--gtest_filter=StartupTraceChild.Scenario"}, {{"TRACE_SCENARIO", scenario}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  Outcome outcome{0, child.output};
  // Each match counts one logged line, and incrementing at moves the search past it.
  for (std::size_t at = 0; (at = child.output.find("[startup] ", at)) != std::string::npos; ++at)
    ++outcome.logged_lines;
  // Threaded runs skip the order check, for the timing reason given above.
  if (one_thread) {
    EXPECT_NE(child.output.find("ordered=1"), std::string::npos) << child.output;
  }
  return outcome;
}

TEST(StartupTrace, EachMilestoneOnce) {
  const Outcome o = run("once");
  EXPECT_EQ(o.logged_lines, 2) << o.output;
  // A repeated name is neither logged nor recorded again, so "log" appears once.
  EXPECT_NE(o.output.find("recorded: log process\n"), std::string::npos) << o.output;
  const auto at = o.output.find("[startup] log ");
  ASSERT_NE(at, std::string::npos) << o.output;
  double ms = -1;
  EXPECT_EQ(std::sscanf(o.output.c_str() + at, "[startup] log %lf\n", &ms), 1);
  EXPECT_GE(ms, 0.0);
}

TEST(StartupTrace, NamesCompareInTheirFirst39Characters) {
  const Outcome o = run("long names");
  EXPECT_EQ(o.logged_lines, 1) << o.output;
  EXPECT_NE(o.output.find("[startup] " + std::string(39, 'n') + "A "), std::string::npos) << "logged as given";
  EXPECT_NE(o.output.find("recorded: " + std::string(39, 'n') + "\n"), std::string::npos) << "recorded cut";
}

TEST(StartupTrace, The49thNameIsLoggedButNotRecorded) {
  const Outcome o = run("full table");
  // The 49 first marks give 49 lines, plus the repeated m48; the second m0 stays silent because m0
  // was recorded.
  EXPECT_EQ(o.logged_lines, 50) << o.output;  // m0..m48, then m48 again
  EXPECT_NE(o.output.find(" m47\n"), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find(" m48\n"), std::string::npos) << o.output;
}

TEST(StartupTrace, ManyThreadsRecordEachNameOnce) {
  const Outcome o = run("threads", false);
  EXPECT_EQ(o.logged_lines, 30) << o.output;
}

}  // namespace
}  // namespace pimlet
