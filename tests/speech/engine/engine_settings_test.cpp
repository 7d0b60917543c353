/*
 * Checks the engine settings read from three environment variables by running the test binary
 * again as a child for each case, with one variable set and the other two removed. The child reads
 * each setting, changes the variables, reads again and prints one line, which the parent parses.
 * The values are read once per process, which is why each case needs a fresh child and why the
 * child's second reads must match the first.
 */
#include "speech/engine/engine_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "audio/simd_level.h"
#include "tests/support/subprocess.h"

namespace pimlet::pocket_tts {
namespace {

// Runs in the child: reports the settings, then shows that a later change of the variables is ignored.
TEST(EngineSettingsChild, Report) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of EngineSettings tests";
  // The first reads; these are the values printed.
  const int simd = simd_level(), attn = attention_mode(), priority = thread_priority();
  setenv("PIMLET_POCKET_SIMD", "0", 1);
  setenv("PIMLET_POCKET_ATTN", "3", 1);
  setenv("PIMLET_POCKET_THREAD_PRIORITY", "7", 1);
  // stable is true only if the reads after setenv return the first values.
  const bool stable = simd == simd_level() && attn == attention_mode() && priority == thread_priority();
  raise_synthesis_thread_priority();  // must be harmless without the right to raise
  std::printf("simd=%d attn=%d priority=%d stable=%d\n", simd, attn, priority, stable ? 1 : 0);
}

struct Reported {
  // -1 stays when the child's line cannot be parsed.
  int simd = -1, attn = -1, priority = -1;
};

Reported child_settings(const char* variable, const std::optional<std::string>& value) {
  std::vector<std::pair<std::string, std::string>> set;
  // The variables not under test are removed so values from the parent's environment cannot leak
  // into the child.
  std::vector<std::string> unset = {"PIMLET_POCKET_SIMD", "PIMLET_POCKET_ATTN", "PIMLET_POCKET_THREAD_PRIORITY"};
  if (value) {
    set.emplace_back(variable, *value);
    // The variable under test is set instead of removed; with no value all three are removed.
    std::erase(unset, std::string(variable));
  }
  const auto r = test::run_self({"--gtest_filter=EngineSettingsChild.Report"}, set, unset);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  Reported out;
  int stable = 0;
  const auto at = r.output.find("simd=");
  // The report is searched from "simd=" since test framework output surrounds it.
  if (at == std::string::npos || std::sscanf(r.output.c_str() + at, "simd=%d attn=%d priority=%d stable=%d", &out.simd,
                                             &out.attn, &out.priority, &stable) != 4) {
    ADD_FAILURE() << r.output;
  }
  EXPECT_EQ(stable, 1) << r.output;
  return out;
}

TEST(EngineSettings, ProbeMatchesTheKernelProbe) {
  const int probe = probe_simd();
  // The probe gives 2 exactly when the CPU has AVX2 and 1 otherwise.
  EXPECT_TRUE(probe == 1 || probe == 2);
  EXPECT_EQ(probe, cpu_simd_level() == SimdLevel::avx2 ? 2 : 1);
}

TEST(EngineSettings, Environment) {
  const int probe = probe_simd();
  // capped(n) is the smaller of the probe and n.
  const auto capped = [&](int cap) { return probe < cap ? probe : cap; };
  // SIMD accepts only 0 and 1, lowering the probe but never raising it; ATTN accepts 0 and 3, not
  // 4, and defaults to 2; THREAD_PRIORITY accepts 0, 2 and 9, not 15, and defaults to 1. Empty
  // values, padding or leading zeros leave the default.
  const struct {
    const char* variable;
    std::optional<std::string> value;
    int simd, attn, priority;
  } cases[] = {
      {"PIMLET_POCKET_SIMD", std::nullopt, probe, 2, 1},
      {"PIMLET_POCKET_SIMD", "1", capped(1), 2, 1},
      {"PIMLET_POCKET_SIMD", "0", 0, 2, 1},
      {"PIMLET_POCKET_SIMD", "2", probe, 2, 1},  // never raises the probe's level
      {"PIMLET_POCKET_SIMD", "3", probe, 2, 1},
      {"PIMLET_POCKET_SIMD", "02", probe, 2, 1},
      {"PIMLET_POCKET_SIMD", " 1", probe, 2, 1},
      {"PIMLET_POCKET_ATTN", "", probe, 2, 1},
      {"PIMLET_POCKET_ATTN", "4", probe, 2, 1},
      {"PIMLET_POCKET_ATTN", "1 ", probe, 2, 1},
      {"PIMLET_POCKET_ATTN", "0", probe, 0, 1},
      {"PIMLET_POCKET_ATTN", "3", probe, 3, 1},
      {"PIMLET_POCKET_THREAD_PRIORITY", "x", probe, 2, 1},
      {"PIMLET_POCKET_THREAD_PRIORITY", "15", probe, 2, 1},
      {"PIMLET_POCKET_THREAD_PRIORITY", "", probe, 2, 1},
      {"PIMLET_POCKET_THREAD_PRIORITY", "0", probe, 2, 0},
      {"PIMLET_POCKET_THREAD_PRIORITY", "2", probe, 2, 2},
      {"PIMLET_POCKET_THREAD_PRIORITY", "9", probe, 2, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    const auto got = child_settings(c.variable, c.value);
    EXPECT_EQ(got.simd, c.simd);
    EXPECT_EQ(got.attn, c.attn);
    EXPECT_EQ(got.priority, c.priority);
  }
}

}  // namespace
}  // namespace pimlet::pocket_tts
