/*
 * Tests a lease that swaps a session between its default jar context and a game's context, using
 * three hooks (read, install, interrupt) and a clock that the test controls. Acquiring interrupts
 * the session, saves the jar and installs the game prompt with that game's keep, slack and mode.
 * Releasing, or a later acquire after the lease has expired, puts the saved jar back with its
 * history trimmed. Heartbeats renew the lease, and a lease expires once its expiry is before the
 * current time. Web game history is kept from one web lease to the next, failed installs leave the
 * lease unchanged, and the constructor checks the hooks and the initial context.
 */
#include "brain/runtime/gemma_game_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace pimlet {
namespace {

std::vector<HistoryTurn> numbered_turns(int count, const std::string& tag) {
  std::vector<HistoryTurn> turns;
  for (int i = 0; i < count; ++i)
    turns.push_back({tag + " user " + std::to_string(i), tag + " reply " + std::to_string(i)});
  return turns;
}

std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A session seen through the three hooks, and a clock the test sets.
struct Rig {
  GemmaContext installed;
  std::vector<GemmaContext> installs;
  std::vector<bool> interrupts;
  double seconds = 1000;
  bool fail_install = false;

  Rig() {
    installed.text = "jar system";
    installed.turns = numbered_turns(30, "jar");
    installed.keep = 24;
    // The jar holds 30 turns with keep 24, so trimming to keep drops the first six.
    installed.slack = 17;
  }

  GemmaGameContext::Hooks hooks() {
    return {[this] { return installed; },
            [this](GemmaContext context) {
              if (fail_install) throw std::runtime_error("install refused");
              installs.push_back(context);
              installed = std::move(context);
            },
            [this](bool cancel) { interrupts.push_back(cancel); }};
  }
  GemmaGameContext make() {
    // The clock reads seconds, so a test moves time by assigning to it.
    return GemmaGameContext(hooks(), [this] { return seconds; });
  }
};

TEST(GemmaGameContext, GamesGetTheirOwnLimitsAndTheJarComesBack) {
  const struct {
    const char* game;
    std::int32_t keep;
    std::int32_t slack;
    std::int32_t mode;
  } cases[] = {
      {"tallyhall", 24, 17, 2},
      {"pimlet_web", 16, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    Rig rig;
    GemmaGameContext lease = rig.make();
    EXPECT_EQ(lease.acquire("session-1", "game system", c.game), (LeaseReply{200, ""}));
    // Acquiring interrupts the session once, passing true for cancel.
    EXPECT_EQ(rig.interrupts, std::vector<bool>{true});
    EXPECT_EQ(rig.installed.text, "game system");
    EXPECT_TRUE(rig.installed.turns.empty());
    EXPECT_EQ(rig.installed.keep, c.keep);
    EXPECT_EQ(rig.installed.slack, c.slack);
    EXPECT_EQ(rig.installed.mode, c.mode);
    EXPECT_EQ(lease.active_game(), c.mode);

    EXPECT_EQ(lease.release("session-1"), (LeaseReply{200, ""}));
    // The jar's context as it was when the game began, its history trimmed to the jar's keep.
    EXPECT_EQ(rig.installed.text, "jar system");
    const auto jar = numbered_turns(30, "jar");
    // 30 turns trimmed to the jar's keep of 24 leaves turns 6 to 29.
    EXPECT_EQ(rig.installed.turns, std::vector<HistoryTurn>(jar.begin() + 6, jar.end()));
    EXPECT_EQ(rig.installed.keep, 24);
    EXPECT_EQ(rig.installed.slack, 17);
    EXPECT_EQ(rig.installed.mode, 0);
    EXPECT_EQ(lease.active_game(), 0);
    EXPECT_EQ(lease.release("session-1"), (LeaseReply{409, "game lease lost"}));
  }
}

// The office game copies the jar's keep and sets slack to 41 minus that keep, but never below
// zero: keep 1 gives 40, 24 gives 17, and 41 or 60 give 0.
TEST(GemmaGameContext, OfficeSlackFillsUpToFortyOneTurns) {
  const struct {
    std::int32_t jar_keep;
    std::int32_t slack;
  } cases[] = {{1, 40}, {24, 17}, {41, 0}, {60, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jar_keep);
    Rig rig;
    rig.installed.keep = c.jar_keep;
    GemmaGameContext lease = rig.make();
    ASSERT_EQ(lease.acquire("a", "p", "tallyhall").status, 200);
    EXPECT_EQ(rig.installed.keep, c.jar_keep);
    EXPECT_EQ(rig.installed.slack, c.slack);
  }
}

TEST(GemmaGameContext, LeaseStatesFollowTheClock) {
  Rig rig;
  GemmaGameContext lease = rig.make();
  const struct {
    double at;
    const char* op;
    const char* id;
    LeaseReply reply;
  } steps[] = {
      {1000, "acquire", "100", {200, ""}},
      {1001, "acquire", "100", {409, "game already active or invalid lease"}},
      {1002, "acquire", "101", {409, "game lease lost"}},
      {1010, "heartbeat", "100", {200, ""}},
      {1010, "heartbeat", "101", {409, "game lease lost"}},
      {1040, "acquire", "101", {409, "game lease lost"}},  // expiry 1040 is not before now
      {1040, "release", "101", {409, "game lease lost"}},
      {1041, "acquire", "101", {200, ""}},  // 31 s after the last heartbeat: 100 ends, 101 begins
      {1041, "heartbeat", "100", {409, "game lease lost"}},
      {1041, "release", "100", {409, "game lease lost"}},
      {1080, "heartbeat", "101", {200, ""}},  // lapsed but not ended: its own heartbeat renews it
      {1100, "release", "101", {200, ""}},
      {1100, "heartbeat", "101", {409, "game lease lost"}},
      {1100, "release", "", {409, "game lease lost"}},
      {1100, "heartbeat", "", {409, "game lease lost"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.id + " at " + std::to_string(step.at));
    rig.seconds = step.at;
    const std::string op = step.op;
    // Runs the step's operation against the lease at the time set for that step.
    const LeaseReply reply = op == "acquire"   ? lease.acquire(step.id, "office", "tallyhall")
                             : op == "release" ? lease.release(step.id)
                                               : lease.heartbeat(step.id);
    EXPECT_EQ(reply, step.reply);
  }
  // Ending lease 100 put the jar back before lease 101 took the session, and its release did again.
  ASSERT_EQ(rig.installs.size(), 4u);
  EXPECT_EQ(rig.installs[1].mode, 0);
  EXPECT_EQ(rig.installs[1].text, "jar system");
  EXPECT_EQ(rig.installs[2].mode, 2);
  EXPECT_EQ(rig.installs[3].mode, 0);
}

TEST(GemmaGameContext, LimitsOfIdsPromptsAndGames) {
  const std::string e = "\xC3\xA9";  // one code point in two bytes
  const struct {
    const char* name;
    std::string id;
    std::string prompt;
    std::string game;
    LeaseReply reply;
  } cases[] = {
      {"id of 100 code points", repeat(e, 100), "p", "tallyhall", {200, ""}},
      {"id of 101 code points", repeat(e, 101), "p", "tallyhall", {409, "game lease lost"}},
      {"empty id", "", "p", "tallyhall", {409, "game lease lost"}},
      {"office prompt of 32,000 code points", "a", repeat(e, 32000), "tallyhall", {200, ""}},
      {"office prompt of 32,001 code points", "a", repeat("x", 32001), "tallyhall", {400, "invalid game prompt"}},
      {"web prompt of 24,000 code points", "a", repeat("x", 24000), "pimlet_web", {200, ""}},
      {"web prompt of 24,001 code points", "a", repeat("x", 24001), "pimlet_web", {400, "invalid game prompt"}},
      {"empty prompt", "a", "", "pimlet_web", {400, "invalid game prompt"}},
      {"unknown game", "a", "p", "chess", {400, "unknown game"}},
      {"unknown game with a long prompt", "a", repeat("x", 24001), "chess", {400, "invalid game prompt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    GemmaGameContext lease = rig.make();
    EXPECT_EQ(lease.acquire(c.id, c.prompt, c.game), c.reply);
    // Refused requests leave the jar installed.
    EXPECT_EQ(rig.installed.mode, c.reply.status == 200 ? (c.game == "tallyhall" ? 2 : 1) : 0);
  }
}

TEST(GemmaGameContext, WebTurnsCarryOverToTheNextWebLease) {
  Rig rig;
  GemmaGameContext lease = rig.make();
  ASSERT_EQ(lease.acquire("w1", "web", "pimlet_web").status, 200);
  // The game's history is replaced directly in the rig, as if the game had been talking.
  rig.installed.turns = numbered_turns(20, "web");  // the game talked
  ASSERT_EQ(lease.release("w1").status, 200);

  ASSERT_EQ(lease.acquire("o1", "office", "tallyhall").status, 200);
  EXPECT_TRUE(rig.installed.turns.empty());
  rig.installed.turns = numbered_turns(5, "office");
  ASSERT_EQ(lease.release("o1").status, 200);

  ASSERT_EQ(lease.acquire("w2", "web", "pimlet_web").status, 200);
  const auto web = numbered_turns(20, "web");
  // The 20 web turns come back trimmed to the web keep of 16, dropping the first four, and the
  // office lease in between did not disturb them.
  EXPECT_EQ(rig.installed.turns, std::vector<HistoryTurn>(web.begin() + 4, web.end()));
}

TEST(GemmaGameContext, FailuresLeaveTheLeaseAsItWas) {
  Rig rig;
  GemmaGameContext lease = rig.make();
  rig.fail_install = true;
  // A failed install on acquire takes no lease, so the heartbeat that follows is refused.
  EXPECT_THROW(lease.acquire("a", "p", "tallyhall"), std::runtime_error);
  EXPECT_EQ(lease.heartbeat("a"), (LeaseReply{409, "game lease lost"}));
  rig.fail_install = false;
  ASSERT_EQ(lease.acquire("a", "p", "tallyhall").status, 200);

  rig.fail_install = true;
  EXPECT_THROW(lease.release("a"), std::runtime_error);
  // A failed install on release keeps the lease, and the game context stays installed.
  EXPECT_EQ(lease.heartbeat("a").status, 200);
  EXPECT_EQ(rig.installed.mode, 2);

  // A NaN clock is refused before any state changes, so the release after it, at a valid time,
  // still succeeds.
  rig.seconds = std::numeric_limits<double>::quiet_NaN();
  try {
    lease.release("a");
    ADD_FAILURE() << "released";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid lease clock");
  }
  rig.seconds = 1001;
  rig.fail_install = false;
  EXPECT_EQ(lease.release("a").status, 200);
  EXPECT_EQ(rig.installed.mode, 0);
}

TEST(GemmaGameContext, ConstructionChecksHooksAndTheJarContext) {
  const auto message = [](auto make) {
    try {
      make();
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
    return std::string("built");
  };
  Rig rig;
  auto no_read = rig.hooks();
  no_read.read = nullptr;
  // Missing read or interrupt hooks are refused when the lease is constructed.
  EXPECT_EQ(message([&] { GemmaGameContext(no_read, nullptr); }), "Missing game context hooks");
  auto no_interrupt = rig.hooks();
  no_interrupt.interrupt = nullptr;
  EXPECT_EQ(message([&] { GemmaGameContext(no_interrupt, nullptr); }), "Missing game context hooks");

  // The jar context must have keep of at least 1, slack of at least 0 and mode 0.
  const struct {
    std::int32_t keep, slack, mode;
    const char* result;
  } contexts[] = {
      {1, 0, 0, "built"},
      {0, 8, 0, "Invalid initial game context"},
      {24, -1, 0, "Invalid initial game context"},
      {24, 8, 1, "Invalid initial game context"},
  };
  for (const auto& c : contexts) {
    rig.installed.keep = c.keep;
    rig.installed.slack = c.slack;
    rig.installed.mode = c.mode;
    EXPECT_EQ(message([&] { GemmaGameContext(rig.hooks(), nullptr); }), c.result);
  }
  // Without a clock of its own the lease reads the steady clock.
  rig.installed.mode = 0;
  GemmaGameContext lease(rig.hooks(), nullptr);
  // With a null clock the lease falls back to the steady clock, which reads a finite positive
  // value.
  EXPECT_TRUE(std::isfinite(lease.now()));
  EXPECT_GT(lease.now(), 0);
}

}  // namespace
}  // namespace pimlet
