/*
 * Tests the start-up memory checks ram_preflight and vram_preflight, and the show_message dialog
 * helper, by capturing stderr and comparing the exact log and message text. The ram and vram
 * helpers build each SystemProbe. Environment variables set through ScopedEnv decide whether
 * warnings ask, pass unasked, or are answered without dialogs. The automation tests rerun this
 * test binary as a child filtered to PreflightChild.Automation and search the line that child
 * prints.
 */
#include "app/preflight.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/automation.h"
#include "app/show_message.h"
#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

// One GiB, 2^30 bytes.
constexpr std::uint64_t gib = 1073741824ULL;
constexpr std::uint64_t gib_7_99 = 8579197174ULL;  // 7.99 GiB and a little

SystemProbe ram(std::optional<std::uint64_t> available, std::optional<std::uint64_t> total = 16 * gib) {
  SystemProbe probe;
  probe.ram_available = available;
  // ram_total is cleared along with ram_available, so an unknown reading logs "unknown" for both
  // values.
  probe.ram_total = available ? total : std::nullopt;
  return probe;
}

SystemProbe vram(std::optional<std::uint64_t> available, const std::string& name = "") {
  SystemProbe probe;
  probe.vram_available = available;
  // Fixed at 16 GiB, which gives the "of 16.00 GB" in each VRAM log line. An empty name is logged
  // as "no adapter".
  probe.vram_dedicated = 16 * gib;
  probe.adapter_name = name;
  return probe;
}

// With no window system, show_message prints the title, a blank line and the details, and returns
// a fallback id. With no buttons that id is 2; otherwise it is the last id among the first eight
// buttons, so nine buttons give 8.
TEST(ShowMessage, WithoutAWindowSystemAnswersTheFallback) {
  const struct {
    std::vector<MessageButton> buttons;
    std::int32_t expected;
  } cases[] = {
      {{}, 2},
      {{{2, "Quit"}}, 2},
      {{{100, "Continue"}, {101, "Quit"}}, 101},
      {{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}, {8, "h"}, {9, "i"}}, 8},  // eight at most
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(show_message("Main", "Details", c.buttons, false), c.expected) << c.buttons.size();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Hollowmere (warning): Main\n\nDetails\n");
  }
  ::testing::internal::CaptureStderr();
  // The last argument true switches the tag to "(error)", and an empty title leaves out the title
  // and the blank line.
  show_message("", "Only content", {}, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Hollowmere (error): Only content\n");
}

TEST(RamPreflight, LevelsLogAndDialogs) {
  // A window system is named, so the warnings ask (and take the unanswered fallback).
  const test::ScopedEnv display("DISPLAY", std::string(":99"));
  const test::ScopedEnv forced("PIMLET_HEADLESS", std::nullopt);
  // With automation on, the checks would answer without dialogs and the expected output would not
  // appear.
  ASSERT_FALSE(automation_enabled()) << "run without PIMLET_AUTOMATION";
  const struct {
    const char* name;
    SystemProbe probe;
    bool expected;
    const char* log;
    const char* dialog;  // the start of what the message says; empty for none
  } cases[] = {
      {"7.99 GiB refuses", ram(gib_7_99), false,
       "Native preview: memory preflight: RAM 7.99 GB available of 16.00 GB (refuse)\n",
       "Hollowmere (error): Not enough memory to wake Pimlet\n\nEstimated available RAM: 7.99 GB.\n\nAt least 8 GB"},
      {"8.00 GiB warns; unanswered counts as Quit", ram(8 * gib), false,
       "Native preview: memory preflight: RAM 8.00 GB available of 16.00 GB (warn)\n",
       "Hollowmere (warning): Pimlet may run slowly\n\nEstimated available RAM: 8.00 GB.\n\nYou can continue"},
      {"the warning rounds down", ram(11999999999ULL), false,
       "Native preview: memory preflight: RAM 11.18 GB available of 16.00 GB (warn)\n",
       "Hollowmere (warning): Pimlet may run slowly\n\nEstimated available RAM: 11.17 GB."},
      {"12.00 GiB passes silently", ram(12 * gib), true,
       "Native preview: memory preflight: RAM 12.00 GB available of 16.00 GB (ok)\n", ""},
      {"unknown refuses", ram(std::nullopt), false,
       "Native preview: memory preflight: RAM unknown available of unknown (unknown)\n",
       "Hollowmere (error): Pimlet couldn\u2019t check available memory\n\nPimlet needs at least 8 GB"},
  };
  // Below 8 GiB the check refuses with an error. From 8 GiB up to 12 GiB it warns, and the
  // unanswered warning returns false. At 12 GiB it passes with no dialog, and unknown RAM refuses.
  // As a worked case, 11999999999 / 1073741824 is about 11.176, which the log rounds to 11.18 and
  // the dialog cuts to 11.17.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ram_preflight(c.probe), c.expected) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(err.substr(0, std::string(c.log).size()), c.log) << c.name;
    // The log line comes first; the rest of stderr is the dialog, compared only on its opening
    // text.
    const std::string dialog = err.substr(std::string(c.log).size());
    if (c.dialog[0] == '\0') {
      EXPECT_EQ(dialog, "") << c.name;
    } else {
      EXPECT_EQ(dialog.substr(0, std::string(c.dialog).size()), c.dialog) << c.name << ": " << dialog;
    }
  }
}

TEST(VramPreflight, WarnsBelowWhatTheProfileNeeds) {
  // A window system is named, so the warnings ask (and take the unanswered fallback).
  const test::ScopedEnv display("DISPLAY", std::string(":99"));
  const test::ScopedEnv forced("PIMLET_HEADLESS", std::nullopt);
  ASSERT_FALSE(automation_enabled()) << "run without PIMLET_AUTOMATION";
  const struct {
    const char* name;
    SystemProbe probe;
    MacModel profile;
    bool log;
    bool expected;
    const char* output;
  } cases[] = {
      {"large profile below 8 GiB", vram(gib_7_99), MacModel::gemma12b, true, false,
       "Native preview: VRAM preflight: 7.99 GB available of 16.00 GB on no adapter (warn)\n"
       "Hollowmere (warning): Pimlet may run slowly\n\nPimlet may run slowly: his brain needs about 8 GB of graphics "
       "memory and the graphics card has 7.99 GB available.\n"},
      {"large profile at 8 GiB", vram(8 * gib, "Card"), MacModel::gemma12b, true, true,
       "Native preview: VRAM preflight: 8.00 GB available of 16.00 GB on Card (ok)\n"},
      {"small profile below 4 GiB, named card, no log", vram(4 * gib - 1, "Card"), MacModel::e4b, false, false,
       "Hollowmere (warning): Pimlet may run slowly\n\nPimlet may run slowly: his brain needs about 4 GB of graphics "
       "memory and Card has 3.99 GB available.\n"},
      {"small profile at 4 GiB", vram(4 * gib), MacModel::e4b, false, true, ""},
      {"unknown passes", vram(std::nullopt), MacModel::gemma12b, true, true,
       "Native preview: VRAM preflight: unknown available of 16.00 GB on no adapter (unknown)\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The log flag controls only the "VRAM preflight" line, and the warning prints either way.
    // gemma12b needs 8 GiB and e4b needs 4 GiB. Unknown VRAM passes, and a named adapter replaces
    // "the graphics card" in the message.
    EXPECT_EQ(vram_preflight(c.probe, c.log, c.profile), c.expected) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output) << c.name;
  }
}

TEST(Preflight, HeadlessPassesWarningsAndStillRefuses) {
  const test::ScopedEnv forced("PIMLET_HEADLESS", std::string("1"));
  ::testing::internal::CaptureStderr();
  // Headless, warnings return true without asking, even 1 GiB of VRAM for the large profile. RAM
  // below 8 GiB or unknown RAM still refuses.
  EXPECT_TRUE(ram_preflight(ram(8 * gib)));
  EXPECT_TRUE(vram_preflight(vram(1 * gib), false, MacModel::gemma12b));
  EXPECT_FALSE(ram_preflight(ram(gib_7_99)));
  EXPECT_FALSE(ram_preflight(ram(std::nullopt)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("may run slowly"), std::string::npos) << err;
}

// Runs in a child with PIMLET_AUTOMATION=1: answers without dialogs.
TEST(PreflightChild, Automation) {
  // Skipped unless started by run_self from Preflight.AutomationAsksNothing or
  // AutomationNeedsExactlyOne.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of Preflight.AutomationAsksNothing";
  const bool results[] = {ram_preflight(ram(gib_7_99)), ram_preflight(ram(8 * gib)), ram_preflight(ram(12 * gib)),
                          ram_preflight(ram(std::nullopt)), vram_preflight(vram(1 * gib), false, MacModel::gemma12b)};
  std::printf("automation=%d results=%d%d%d%d%d\n", automation_enabled() ? 1 : 0, results[0], results[1], results[2],
              results[3], results[4]);
}

TEST(Preflight, AutomationAsksNothing) {
  const auto run = test::run_self({"--gtest_filter=PreflightChild.Automation"}, {{"PIMLET_AUTOMATION", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The digits read as: refused below 8 GiB, warning passed at 8, ok at 12, unknown refused, and
  // the VRAM warning passed.
  EXPECT_NE(run.output.find("automation=1 results=01101\n"), std::string::npos) << run.output;
  // No dialog text appears in automation mode, yet the RAM log line is still printed.
  EXPECT_EQ(run.output.find("Hollowmere"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("RAM 7.99 GB available of 16.00 GB (refuse)"), std::string::npos) << run.output;
}

TEST(Preflight, AutomationNeedsExactlyOne) {
  // Only the exact value "1" turns automation on. A trailing space, "11", "true", "0" or an empty
  // string all leave it off.
  for (const char* value : {"0", "true", "1 ", "11", ""}) {
    const auto run = test::run_self({"--gtest_filter=PreflightChild.Automation"}, {{"PIMLET_AUTOMATION", value}});
    EXPECT_NE(run.output.find("automation=0 "), std::string::npos) << value << ": " << run.output;
  }
}

}  // namespace
}  // namespace pimlet::win
