// The jar window on a real display (ctest runs these again under xvfb-run; without a display they
// skip).

#include "platform/jar_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/main_loop.h"

namespace pimlet::platform {
namespace {

class JarWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no DISPLAY: ctest runs this under xvfb-run";
    ASSERT_TRUE(start_gtk()) << "the display " << display << " cannot be opened";
  }

  // Runs the loop until `done` holds (checked every 10 ms of loop time) or 10 s passed.
  static bool run_until(MainLoop& loop, const std::function<bool()>& done) {
    bool reached = false;
    auto check = std::make_shared<std::function<void()>>();
    const std::uint32_t limit = loop.add_timeout(10'000, [&] { loop.quit(); });
    *check = [&, check] {
      if (done()) {
        reached = true;
        loop.quit();
        return;
      }
      loop.add_timeout(10, [check] {
        if (*check) (*check)();
      });
    };
    loop.post(*check);
    loop.run();
    loop.cancel(limit);
    *check = nullptr;
    return reached;
  }
};

TEST_F(JarWindowTest, ShowsAtItsSizeAndClosingGoesToTheOwner) {
  MainLoop loop(true);
  int closes = 0;
  JarWindow::Handlers handlers;
  JarWindow* self = nullptr;
  handlers.close = [&] {
    ++closes;
    self->hide();
  };
  JarWindow window("Pimlet", 1280, 800, 0x080505, false, handlers);
  self = &window;
  EXPECT_FALSE(window.visible());
  window.show(false);
  ASSERT_TRUE(run_until(loop, [&] { return window.visible() && window.size() == std::pair(1280, 800); }));
  EXPECT_EQ(window.title(), "Pimlet");
  // Whether it ends up active is the window manager's to decide (none runs on a virtual display):
  // the window only asks.
  EXPECT_FALSE(window.takes_focus());
  EXPECT_TRUE(JarWindow("Other", 200, 100, 0x000000, true, {}).takes_focus());

  // The window manager's close reaches the owner, which hides it: the window itself lives on.
  window.request_close();
  ASSERT_TRUE(run_until(loop, [&] { return closes == 1; }));
  EXPECT_FALSE(window.visible());
  window.show(false);
  EXPECT_TRUE(window.visible());
  window.set_keep_above(true);
}

TEST_F(JarWindowTest, CallsFromOtherThreadsRunOnTheUiThreadAndWait) {
  MainLoop loop(true);
  const std::thread::id ui = std::this_thread::get_id();
  std::thread::id ran_on;
  bool returned = false;
  std::thread worker([&] {
    EXPECT_FALSE(on_gtk_thread());
    run_on_gtk_thread([&] { ran_on = std::this_thread::get_id(); });
    // Only after the call ran does the worker go on.
    returned = ran_on == ui;
    loop.quit();
  });
  loop.run();
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(on_gtk_thread());
}

}  // namespace
}  // namespace pimlet::platform
