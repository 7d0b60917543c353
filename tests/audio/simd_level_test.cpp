/*
 * Checks how the SIMD level is chosen from the PIMLET_SIMD environment variable by starting this
 * test binary again as a child process, with the variable set or removed. The level is fixed once
 * per process, so each setting needs its own process. The child test prints the level it got and
 * whether a later change to the variable altered it. The parent reads that line back and compares
 * it with the hardware probe from cpu_simd_level.
 */
#include "audio/simd_level.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

// Runs in the child: reports the level it chose, then shows that a later change is ignored.
TEST(SimdLevelChild, Report) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of SimdLevel.Environment";
  const int first = static_cast<int>(simd_level());
  // Asks for a level different from the first: sse2 when the first was 0, otherwise scalar. A
  // second call that still read the variable would then return another number.
  setenv("PIMLET_SIMD", first == 0 ? "sse2" : "scalar", 1);
  const int second = static_cast<int>(simd_level());
  std::printf("level=%d stable=%d\n", first, first == second ? 1 : 0);
}

// Runs only the child test, with PIMLET_SIMD set to value, or removed when value is null. Returns
// the digit printed after "level=", or -1 when the line is missing.
int child_level(const char* value) {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
  if (value != nullptr)
    set.emplace_back("PIMLET_SIMD", value);
  else
    unset.push_back("PIMLET_SIMD");
  const auto r = test::run_self({"--gtest_filter=SimdLevelChild.Report"}, set, unset);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const auto at = r.output.find("level=");
  EXPECT_NE(at, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("stable=1"), std::string::npos) << r.output;
  // "level=" is six characters, so at + 6 is the digit. For example, "level=2" gives '2' - '0' =
  // 2. Only single-digit levels read correctly.
  return at == std::string::npos ? -1 : r.output[at + 6] - '0';
}

TEST(SimdLevel, Environment) {
  const int probe = static_cast<int>(cpu_simd_level());
  // The expected values below assume the machine reports sse2 (1) or avx2 (2).
  ASSERT_TRUE(probe == 1 || probe == 2);
  // Only the exact lowercase names "scalar", "sse2" and "neon" force a level. "avx2" and every
  // other value, whether it differs in case, has spaces or is 16 characters long, give the probed
  // level.
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {nullptr, probe}, {"", probe},       {"scalar", 0},
      {"sse2", 1},      {"avx2", probe},  // falls back to SSE2 without usable AVX2
      {"neon", 0},      {"SCALAR", probe}, {" sse2", probe},
      {"sse2 ", probe}, {"avx512", probe}, {"scalarxxxxxxxxxx", probe},  // 16 characters: treated as unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_level(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The probe ignores the variable and looks at the processor, so it never reports scalar or neon.
TEST(SimdLevel, NeverScalarWithoutTheVariable) {
  EXPECT_NE(cpu_simd_level(), SimdLevel::scalar);
  EXPECT_NE(cpu_simd_level(), SimdLevel::neon);
}

}  // namespace
}  // namespace pimlet
