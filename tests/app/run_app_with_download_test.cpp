/*
 * Runs run_app end to end with no models present, checking that the first-run download happens
 * only when it is allowed. DownloadRig builds temporary folders and serves a small model set from
 * a DownloadServer, whose address goes into PIMLET_MODELS_URL. It also replaces run_app's hooks
 * with fixed memory figures, an integrated adapter, scripted dialogs and a factory that records
 * the models folder and throws. Each test then reads back what the server was asked for, which
 * dialogs appeared and what profile the preferences file holds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/preferences.h"
#include "app/run_app.h"
#include "install/installer/installer_impl.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/download_server.h"
#include "tests/support/scripted_install_dialogs.h"
#include "tests/support/served_model_set.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::AppHostFolder;

constexpr std::uint64_t gib = 1ull << 30;

// The start-up worker on temporary folders with the download base at a loopback server, an
// integrated adapter (so the small profile) and a host assembly that records and stops.
struct DownloadRig {
  // Members are built in declaration order, so paths comes from folder after it exists. The
  // ScopedEnv members clear PIMLET_FIRST_RUN and PIMLET_MODELS and set PIMLET_HEADLESS for the
  // rig's lifetime.
  AppHostFolder folder;
  AppPaths paths = folder.run_paths();
  std::map<std::string, std::string> options;
  test::ScopedEnv first_run{"PIMLET_FIRST_RUN", std::nullopt};
  test::ScopedEnv models_env{"PIMLET_MODELS", std::nullopt};
  test::ScopedEnv headless{"PIMLET_HEADLESS", std::string("1")};
  std::unique_ptr<test::DownloadServer> server;
  std::optional<test::ScopedEnv> base;
  test::ScriptedInstallDialogs dialogs;
  std::optional<fs::path> assembled;

  DownloadRig() {
    AppHostFolder::write_text(paths.web_root / "face" / "index.html", "<html>");
    // The files a real model set brings, here beside the program: the served set is only folders.
    for (const char* name : {"a1.dat", "a2.dat", "spec.json"})
      AppHostFolder::write_text(paths.resources_dir / name, "");
    test::serve_model_set(folder.path() / "served", test::small_model_set());
    server = std::make_unique<test::DownloadServer>(folder.path() / "served");
    // base is optional because the server's URL exists only once the server has started in the
    // constructor body.
    base.emplace("PIMLET_MODELS_URL", server->base_url());
  }

  int run(bool automation) {
    RunAppHooks hooks;
    hooks.memory = [] {
      SystemProbe probe;
      probe.ram_available = 32 * gib;
      probe.ram_total = 64 * gib;
      return probe;
    };
    hooks.gpus = [](SystemProbe status) {
      status.integrated = true;
      return status;
    };
    // Throwing stops start-up as soon as a models folder is chosen, so a test can compare
    // assembled without building a real host; assembled stays empty if this point is never
    // reached.
    hooks.factory = [this](const HostContext& context) -> HostParts {
      assembled = context.models_dir;
      throw std::runtime_error("assembly stops here");
    };
    hooks.download = [this](const fs::path& target, MacModel profile, const fs::path& reuse,
                            const InstallerFiles& files) {
      FirstRunHooks download_hooks = dialogs.hooks();
      // Reports 1 TiB free, so the installer's space check passes whatever the test machine's disk
      // holds.
      download_hooks.prepare = [](ModelInstaller& installer) {
        installer.impl().free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
      };
      return first_run_download(target, profile, reuse, files, download_hooks);
    };
    int exit_code = -1;
    // Captured stderr is read and dropped only to keep test output quiet.
    testing::internal::CaptureStderr();
    run_app(
        [] {
          return std::vector<std::string>{"asr/decoder.gguf", "asr/decoder-mlx-a8.gguf"};
        },
        exit_code, automation, paths, options, hooks);
    testing::internal::GetCapturedStderr();
    return exit_code;
  }
  std::optional<std::string> stored_profile() const {
    const Preferences saved = Preferences::load(paths.preferences_file);
    const auto member = saved.document.find("modelProfile");
    // A missing modelProfile and a non-string one both read as no stored profile.
    if (member == saved.document.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  }
};

TEST(RunAppWithDownloadTest, AutomationWithoutModelsDownloadsNothing) {
  DownloadRig rig;
  // In automation no dialog is shown and nothing is fetched; the run ends with exit code 4.
  EXPECT_EQ(rig.run(true), 4);
  EXPECT_TRUE(rig.server->requests().empty());
  EXPECT_TRUE(rig.dialogs.asked().empty());
  EXPECT_FALSE(fs::exists(rig.paths.models_e4b_dir));
  EXPECT_EQ(rig.stored_profile(), std::nullopt);
}

TEST(RunAppWithDownloadTest, ConsentInstallsTheModelsAndStoresTheProfile) {
  DownloadRig rig;
  rig.dialogs.answers = {100};
  rig.run(false);
  ASSERT_EQ(rig.dialogs.asked().size(), 1u);
  // The single dialog must name the download size of the small profile chosen for an integrated
  // adapter.
  EXPECT_NE(rig.dialogs.asked()[0].content.find("about 7 GB"), std::string::npos);
  // The factory received the e4b folder, so start-up went on to host assembly with the freshly
  // installed models.
  EXPECT_EQ(rig.assembled, rig.paths.models_e4b_dir);
  EXPECT_EQ(rig.stored_profile(), "e4b");
  EXPECT_EQ(rig.server->count("manifest-e4b.json"), 1u);
}

TEST(RunAppWithDownloadTest, QuitLeavesNoModelsAndNoProfile) {
  DownloadRig rig;
  rig.dialogs.answers = {101};
  // This answer ends the run with exit code 0 before any request, so there is no models folder and
  // no stored profile.
  EXPECT_EQ(rig.run(false), 0);
  EXPECT_EQ(rig.assembled, std::nullopt);
  EXPECT_EQ(rig.stored_profile(), std::nullopt);
  EXPECT_TRUE(rig.server->requests().empty());
}

}  // namespace
}  // namespace pimlet::win
