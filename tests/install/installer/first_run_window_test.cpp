/*
 * Drives the first-run download end to end through the real GTK progress window, against a local
 * download server serving a small model set, with the message dialogs scripted. For each case,
 * hooks are built from the scripted dialogs. The prepare hook then adjusts the installer's
 * implementation before it runs: it turns off report spacing, answers free space with 1 TiB, and
 * in one case starts the worker thread only after closing the mailbox. The return of
 * first_run_download and the number of dialogs asked tell the two cases apart.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

#include "app/automation.h"
#include "install/installer/first_run_download.h"
#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "platform/jar_window.h"
#include "tests/support/download_server.h"
#include "tests/support/scripted_install_dialogs.h"
#include "tests/support/served_model_set.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

// The GTK progress window itself (it needs a display; without one the test skips), with the
// message dialogs scripted.
TEST(FirstRunWindowTest, TheGtkWindowRunsToTheEnd) {
  if (headless_mode() || !platform::start_gtk()) GTEST_SKIP() << "no display";
  const fs::path root = fs::temp_directory_path() / ("pimlet-first-run-window-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto set = test::small_model_set();
  test::serve_model_set(root / "served", set);
  test::DownloadServer server(root / "served");
  const test::ScopedEnv base("PIMLET_MODELS_URL", server.base_url());
  struct Case {
    const char* name;
    bool drop_posts;
  };
  for (const Case& c : {Case{"installs", false}, Case{"finish dropped", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path models = root / c.name;
    test::ScriptedInstallDialogs dialogs;
    dialogs.answers = {100, 101};
    FirstRunHooks hooks = dialogs.hooks();
    hooks.progress_window = nullptr;  // the form this process shows: GTK
    hooks.prepare = [&c](ModelInstaller& installer) {
      auto& impl = installer.impl();
      impl.timings.report_spacing_seconds = 0;
      impl.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
      if (c.drop_posts) {
        // Closing the mailbox before the worker thread starts means the worker's posts are
        // dropped, including its finish. This case expects first_run_download to return false and
        // one more dialog to be asked than in the installing case.
        impl.start_thread = [&impl](std::function<void()> body) {
          impl.mailbox->close();
          return std::thread(std::move(body));
        };
      }
    };
    EXPECT_EQ(first_run_download(models, MacModel::e4b, fs::path(), {}, hooks), !c.drop_posts);
    EXPECT_EQ(dialogs.asked().size(), c.drop_posts ? 2u : 1u);
    if (!c.drop_posts) {
      std::ifstream in(models / set[0].path, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == set[0].bytes);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace pimlet::win
