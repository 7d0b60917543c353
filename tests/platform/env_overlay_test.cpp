/*
 * Checks that a value set through set_env_overlay is what env_lookup returns in place of the
 * process environment, and that concurrent setting and looking up never yield a mixed value.
 */
#include "platform/env_overlay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/tiny_gguf.h"

namespace pimlet::platform {
namespace {

TEST(EnvOverlayTest, OverlayWinsOverTheEnvironmentAndIsSafeAcrossThreads) {
  // As the lookups below show, plain holds a value in the environment and unset holds none.
  const test::ScopedEnv plain("PIMLET_OVERLAY_PROBE", std::string("from environment"));
  const test::ScopedEnv unset("PIMLET_OVERLAY_UNSET", std::nullopt);
  EXPECT_EQ(env_lookup("PIMLET_OVERLAY_PROBE"), "from environment");
  EXPECT_EQ(env_lookup("PIMLET_OVERLAY_UNSET"), std::nullopt);

  // Writers and readers at once: every read sees a whole value.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Even-numbered threads write runs of a single letter, 'a' or 'c', 1 to 40 long, while
    // odd-numbered threads read. A value mixing two writes would not be one repeated letter.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          set_env_overlay("PIMLET_OVERLAY_PROBE", std::string(1 + i % 40, 'a' + t));
        } else {
          const std::string value = env_lookup("PIMLET_OVERLAY_PROBE").value();
          EXPECT_TRUE(value == "from environment" || value == std::string(value.size(), value[0]));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // An empty overlay still wins: the lookup returns "" instead of falling back to the environment.
  set_env_overlay("PIMLET_OVERLAY_PROBE", "");
  EXPECT_EQ(env_lookup("PIMLET_OVERLAY_PROBE"), "");
}

}  // namespace
}  // namespace pimlet::platform
