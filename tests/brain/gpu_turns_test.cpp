/*
 * Checks the GPU-turn hooks: install_gpu_turns sets a global enter/leave pair, and take_gpu_turn
 * runs the current enter and returns a turn whose leave belongs to that same pair. It returns null
 * when no complete pair is installed. The hooks are process-wide, so each test clears them on exit
 * through TurnsReset.
 */
#include "brain/model/gpu_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pimlet::llama {
namespace {

// Removes whatever a test installed, so no other test decodes inside its hooks.
struct TurnsReset {
  // Installing an empty pair leaves no hooks, as the neither case and the end of the second test
  // show, so this uninstalls whatever a test left.
  ~TurnsReset() { install_gpu_turns({}); }
};

TEST(GpuTurns, OnlyAPairWithBothHooksIsInstalled) {
  struct Case {
    const char* name;
    bool enter;
    bool leave;
    bool installed;
  };
  const Case cases[] = {
      {"both hooks", true, true, true},
      {"enter only", true, false, false},
      {"leave only", false, true, false},
      {"neither", false, false, false},
  };
  TurnsReset reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int entered = 0;
    int left = 0;
    // A full pair first, so that the case shows whether it replaced or removed it.
    install_gpu_turns({[] {}, [] {}});
    GpuTurns pair;
    if (c.enter) pair.enter = [&] { ++entered; };
    if (c.leave) pair.leave = [&] { ++left; };
    install_gpu_turns(pair);
    const auto turn = take_gpu_turn();
    EXPECT_EQ(turn != nullptr, c.installed);
    EXPECT_EQ(entered, c.installed ? 1 : 0);
    if (turn) turn->leave();
    EXPECT_EQ(left, c.installed ? 1 : 0);
  }
}

TEST(GpuTurns, AReplacedPairStillServesTheLeaveOfItsDecode) {
  TurnsReset reset;
  std::vector<std::string> calls;
  install_gpu_turns({[&] { calls.push_back("enter a"); }, [&] { calls.push_back("leave a"); }});
  const auto turn = take_gpu_turn();
  install_gpu_turns({[&] { calls.push_back("enter b"); }, [&] { calls.push_back("leave b"); }});
  // This runs leave a, not leave b: a turn keeps the pair that was current when it was taken, even
  // after a replacement is installed.
  turn->leave();
  const auto next = take_gpu_turn();
  next->leave();
  install_gpu_turns({});
  EXPECT_EQ(take_gpu_turn(), nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"enter a", "leave a", "enter b", "leave b"}));
}

}  // namespace
}  // namespace pimlet::llama
