// The App with its jar window on a real display: ctest runs this under xvfb-run; without a display
// it skips. Once GTK is started, every later message in the process is a modal dialog nobody answers,
// so these tests live in a file of their own (its own ctest run) that also sorts after the others.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "platform/jar_window.h"
#include "platform/main_loop.h"
#include "tests/app/app_rig.h"

namespace pimlet::win {
namespace {

TEST(AppWindowTest, ClosingHidesAndOnlyQuittingEnds) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no DISPLAY: ctest runs this under xvfb-run";
  ASSERT_TRUE(platform::start_gtk());
  AppRig rig(true);
  auto options = rig.options();
  options.windowed = true;
  testing::internal::CaptureStderr();
  std::optional<App> app;
  app.emplace(std::move(options), rig.loop);
  platform::JarWindow* window = app->window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->title(), "Pimlet");
  EXPECT_EQ(window->size(), std::pair(1280, 800));

  bool hidden_by_close = false, shown_again = false, toggled_in = false, bar_hidden = false;
  std::string page;
  std::function<void()> closed;
  const std::uint32_t limit = rig.loop.add_timeout(20'000, [&] { app->quit(9); });
  auto step = std::make_shared<std::function<void()>>();
  *step = [&, step] {
    const auto again = [&, step] {
      rig.loop.add_timeout(10, [step] {
        if (*step) (*step)();
      });
    };
    if (app->origin().empty()) {
      again();
      return;
    }
    // Wait for the page itself, not only the server: a quit while the page's process still starts
    // would spend the page flush's whole bound waiting for it.
    if (page.empty()) {
      app->webview()->execute("location.href", [&, again](long code, const std::string& json) {
        if (code == 0 && json == "\"" + app->origin() + "/face/\"") page = json;
        again();
      });
      return;
    }
    // The window manager draws the title bar: the pointer at the page's top shows no second one.
    app->route_page_message(R"({"type":"__host_pointer","over":true,"top":true})");
    bar_hidden = !app->bar.shown;
    // The close request arrives as the window manager's would: from the loop, a moment later.
    window->request_close();
    closed = [&] {
      if (window->visible()) {
        rig.loop.add_timeout(10, [&] { closed(); });
        return;
      }
      hidden_by_close = !app->shown() && !app->quitting();
      app->toggle_jar();  // hidden: the toggle shows it
      toggled_in = window->visible();
      app->on_menu_command(3);
      shown_again = window->visible() && app->shown();
      app->on_menu_command(12);
    };
    rig.loop.add_timeout(10, [&] { closed(); });
  };
  rig.loop.post(*step);
  rig.loop.run();
  rig.loop.cancel(limit);
  *step = nullptr;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(bar_hidden);
  EXPECT_TRUE(hidden_by_close);
  EXPECT_TRUE(toggled_in);
  EXPECT_TRUE(shown_again);
  EXPECT_EQ(app->exit_code(), 0) << err;
  EXPECT_EQ(app->window(), nullptr) << "quitting destroys the window";
  EXPECT_NE(err.find("Native preview: quitting (0)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("(timed out)"), std::string::npos) << err;
  app.reset();
}

}  // namespace
}  // namespace pimlet::win
