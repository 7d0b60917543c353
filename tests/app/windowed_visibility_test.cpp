// The jar's visibility watch on a real display with a window manager (openbox): ctest runs this under
// xvfb-run; without a display or openbox it skips. Like the other window tests it starts GTK, so it
// lives in a file of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/visibility_watch.h"
#include "ear/engine/ear_environment.h"
#include "platform/jar_window.h"
#include "platform/main_loop.h"
#include "tests/app/app_rig.h"
#include "tests/app/program_runner.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

bool sent(const std::vector<std::string>& scripts, const std::string& part) {
  for (const std::string& script : scripts) {
    if (script.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(WindowOcclusionTest, ACoverHidesTheJarAndClosingItShowsTheJarAgain) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no DISPLAY: ctest runs this under xvfb-run";
  if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/xprop")) {
    GTEST_SKIP() << "openbox or xprop is missing (Debian openbox, x11-utils)";
  }
  // As the program's entry does: the host's one write to the environment comes before GTK's and
  // the loader's threads, which read it.
  ear::ensure_tf32_override();
  ASSERT_TRUE(platform::start_gtk());
  const fs::path scratch = fs::temp_directory_path() / ("pimlet-occlusion-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  test::StartedProgram wm("/usr/bin/openbox", {{"--sm-disable"}, {}, {}, {}}, scratch, "openbox");
  bool managed = false;
  for (int waited = 0; waited < 10'000 && !managed; waited += 50) {
    const auto root = test::run_program("/usr/bin/xprop", {{"-root", "_NET_SUPPORTING_WM_CHECK"}, {}, {}, {}}, scratch);
    managed = root.out.find("window id #") != std::string::npos;
    if (!managed) usleep(50'000);
  }
  ASSERT_TRUE(managed) << "openbox did not take over the display";

  AppRig rig(true);
  auto options = rig.options();
  options.windowed = true;
  options.automation = false;  // automation keeps the jar off-screen, where nothing covers it
  testing::internal::CaptureStderr();
  std::optional<App> app;
  app.emplace(std::move(options), rig.loop);
  ASSERT_NE(app->window(), nullptr);
  ASSERT_NE(app->visibility_watch(), nullptr);
  app->run_script = [&](const std::string& script) { rig.scripts.push_back(script); };

  std::unique_ptr<platform::JarWindow> cover;
  bool covered = false, uncovered = false, front_unwatched = false;
  const std::uint32_t limit = rig.loop.add_timeout(30'000, [&] { app->quit(9); });
  // Each stage polls until its condition holds; the limit above ends a stage that never gets there.
  std::vector<std::function<bool()>> stages = {
      [&] { return app->window()->visible() && app->window()->active(); },
      [&] {
        if (!cover) {
          cover = std::make_unique<platform::JarWindow>("Cover", 640, 480, 0x203040, true,
                                                        platform::JarWindow::Handlers{});
          cover->show(true);
          cover->set_maximised(true);
        }
        covered = app->visibility_watch()->covered && app->visibility_watch()->hidden() &&
                  sent(rig.scripts, "window.__setVisible(false, {source:'occlusion'");
        return covered;
      },
      [&] {
        if (cover) {
          cover.reset();
          rig.scripts.clear();
        }
        uncovered = !app->visibility_watch()->covered && sent(rig.scripts, "window.__setVisible(true, {source:'occlusion'");
        return uncovered;
      },
      [&] {
        app->window()->show(true);
        front_unwatched = app->window()->active() && !app->visibility_watch()->watching_stack() &&
                          !app->visibility_watch()->covered;
        return front_unwatched;
      },
  };
  std::size_t stage = 0;
  auto step = std::make_shared<std::function<void()>>();
  *step = [&, step] {
    if (app->quitting()) return;
    if (stages[stage]()) ++stage;
    if (stage == stages.size()) {
      app->on_menu_command(12);
      return;
    }
    rig.loop.add_timeout(20, [step] {
      if (*step) (*step)();
    });
  };
  rig.loop.post(*step);
  rig.loop.run();
  rig.loop.cancel(limit);
  *step = nullptr;
  cover.reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(covered) << "stage " << stage << "\n" << err;
  EXPECT_TRUE(uncovered) << err;
  EXPECT_TRUE(front_unwatched) << err;
  EXPECT_NE(err.find("Native preview: page told visible=0 (from occlusion) occluded=1 covered=1 cloaked=0 key=0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Native preview: page told visible=1 (from occlusion)"), std::string::npos) << err;
  EXPECT_EQ(app->exit_code(), 0) << err;
  app.reset();
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace pimlet::win
