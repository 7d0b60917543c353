/*
 * These tests drive run_app inside the test process and replace its outside world with hooks. The
 * memory hook reports fixed RAM, the gpus hook reports a made-up adapter, the download hook stands
 * in for the first-run download, and the factory records what it was asked for and then throws.
 * Because assembly always fails, the exit code shows how far start-up got. In automation mode 3 is
 * a memory refusal, 4 an incomplete installation and 5 the thrown assembly; outside automation an
 * incomplete installation gives 1 and the other failures give 0. RunRig holds a temporary path
 * table, pages and model sets.
 */
#include "app/run_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/preferences.h"
#include "tests/support/app_host_fixture.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::AppHostFolder;

// One GiB is 2^30 bytes.
constexpr std::uint64_t gib = 1ull << 30;

// A path table in a temporary folder; the pages and model folders are made per case.
struct RunRig {
  AppHostFolder folder;
  AppPaths paths = folder.run_paths();
  std::map<std::string, std::string> options;
  test::ScopedEnv first_run{"PIMLET_FIRST_RUN", std::nullopt};
  test::ScopedEnv models_env{"PIMLET_MODELS", std::nullopt};

  void pages() { AppHostFolder::write_text(paths.web_root / "face" / "index.html", "<html>"); }
  // A complete model set in folder.
  static void models(const fs::path& folder) {
    // Here voices is a file under pocket/voices, which also makes the folder the start-up check
    // asks for.
    for (const char* file : {"gemma/model.gguf", "asr/decoder.gguf", "smart-turn.onnx", "pocket/models/m",
                             "pocket/voices/v", "a1.dat", "a2.dat", "spec.json"}) {
      AppHostFolder::write_text(folder / file, "");
    }
  }
  // What the host assembly was asked for; it then fails, so the App quits (5 in automation mode).
  struct Assembly {
    fs::path models_dir;
    MacModel profile = MacModel::gemma12b;
    int calls = 0;
  };
  // Shared with the factory lambda, which captures the pointer by value, so every copy of the
  // hooks writes to the record the test reads.
  std::shared_ptr<Assembly> assembly = std::make_shared<Assembly>();

  RunAppHooks memory(std::uint64_t available) {
    RunAppHooks hooks;
    // Records the models folder and profile it was given and counts the call. It then throws, so
    // no real host is ever built.
    hooks.factory = [seen = assembly](const HostContext& context) -> HostParts {
      seen->models_dir = context.models_dir;
      seen->profile = context.profile;
      ++seen->calls;
      throw std::runtime_error("assembly stops here");
    };
    // Only the available RAM changes between cases; the total is fixed at 64 GiB.
    hooks.memory = [available] {
      SystemProbe probe;
      probe.ram_available = available;
      probe.ram_total = 64 * gib;
      return probe;
    };
    return hooks;
  }
  // Captures standard error around run_app, which is given an empty argument list. exit_code stays
  // -1 if run_app never sets it.
  int run(bool automation, const RunAppHooks& hooks, std::string* err = nullptr) {
    int exit_code = -1;
    testing::internal::CaptureStderr();
    run_app([] { return std::vector<std::string>{}; }, exit_code, automation, paths, options, hooks);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return exit_code;
  }
};

TEST(RunAppTest, MemoryRefusalExitCodes) {
  RunRig rig;
  rig.pages();
  RunRig::models(rig.paths.models_dir);
  // 8 GiB less gib/100 (10737418 bytes), which is 8579197174 bytes: just under 8 GiB.
  const std::uint64_t just_under = 8 * gib - gib / 100;  // 7.99 GiB
  // The refusal ends automation with 3 and an interactive start with 0. With 32 GiB the preflight
  // passes and the thrown assembly gives 5.
  EXPECT_EQ(rig.run(true, rig.memory(just_under)), 3);
  EXPECT_EQ(rig.run(false, rig.memory(just_under)), 0);
  std::string err;
  EXPECT_EQ(rig.run(true, rig.memory(32 * gib), &err), 5);
  EXPECT_NE(err.find("[startup] preflight"), std::string::npos);
  EXPECT_NE(err.find("Native preview: assembly stops here\n"), std::string::npos) << err;
}

// A stored "e4b" or "gemma12b" decides the profile; empty or differently cased text counts as
// unset. Without a stored profile, e4b is chosen only when the small folder exists alone.
TEST(RunAppTest, ProfileRule) {
  const struct {
    const char* name;
    bool large_folder;
    bool small_folder;
    std::string stored;
    MacModel expected;
  } cases[] = {
      {"both folders", true, true, "", MacModel::gemma12b},
      {"only the small folder", false, true, "", MacModel::e4b},
      {"neither", false, false, "", MacModel::gemma12b},
      {"stored e4b beats both folders", true, true, "e4b", MacModel::e4b},
      {"stored gemma12b", false, true, "gemma12b", MacModel::gemma12b},
      {"other case counts as unset", true, false, "E4B", MacModel::gemma12b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRig rig;
    if (c.large_folder) fs::create_directories(rig.paths.models_dir);
    if (c.small_folder) fs::create_directories(rig.paths.models_e4b_dir);
    EXPECT_EQ(choose_profile(c.stored, rig.paths), c.expected);
  }

  // A discrete adapter with 16 GiB dedicated gets gemma12b. Marking it integrated, or giving one
  // byte under 15 GiB, gets e4b.
  SystemProbe adapter;
  adapter.vram_dedicated = 16 * gib;
  EXPECT_EQ(profile_for_adapter(adapter), MacModel::gemma12b);
  adapter.integrated = true;
  EXPECT_EQ(profile_for_adapter(adapter), MacModel::e4b);
  adapter = SystemProbe{};
  adapter.vram_dedicated = 15 * gib - 1;
  EXPECT_EQ(profile_for_adapter(adapter), MacModel::e4b);
}

TEST(RunAppTest, SmallProfileFolderUsedWithoutTouchingPreferences) {
  RunRig rig;
  rig.pages();
  RunRig::models(rig.paths.models_e4b_dir);
  // With only the e4b folder filled, assembly is reached with that folder and profile, and no
  // preferences file is written.
  EXPECT_EQ(rig.run(true, rig.memory(32 * gib)), 5);
  EXPECT_EQ(rig.assembly->models_dir, rig.paths.models_e4b_dir);
  EXPECT_EQ(rig.assembly->profile, MacModel::e4b);
  EXPECT_FALSE(fs::exists(rig.paths.preferences_file));
}

TEST(RunAppTest, IncompleteInstallation) {
  const test::ScopedEnv no_download("PIMLET_MODELS_URL", std::nullopt);
  RunRig rig;
  std::string err;
  EXPECT_EQ(rig.run(true, rig.memory(32 * gib), &err), 4);
  EXPECT_NE(err.find("Native preview: installation incomplete: the jar pages (" + rig.paths.web_root.string() +
                     "); the models folder (expected at " + rig.paths.models_dir.string() +
                     ")\nno such folder; it must hold gemma or gguf, asr, smart-turn.onnx, pocket/models, "
                     "pocket/voices\n"),
            std::string::npos)
      << err;
  rig.pages();
  // Outside automation, an incomplete installation ends with 1 and a "Missing:" line.
  EXPECT_EQ(rig.run(false, rig.memory(32 * gib), &err), 1);
  EXPECT_NE(err.find("Missing: the models folder (expected at "), std::string::npos) << err;

  // A model set without the files a real set gives: each is named with where it goes, and one
  // beside the program is as good as one in the set.
  RunRig::models(rig.paths.models_dir);
  // spec.json exists beside the program, so only a1.dat is named as missing.
  for (const char* name : {"a1.dat", "spec.json"}) fs::remove(rig.paths.models_dir / name);
  AppHostFolder::write_text(rig.paths.resources_dir / "spec.json", "{}");
  EXPECT_EQ(rig.run(true, rig.memory(32 * gib), &err), 4);
  EXPECT_NE(err.find("Native preview: installation incomplete: the sound-event model a1.dat (in " +
                     rig.paths.resources_dir.string() + " or " + rig.paths.models_dir.string() + ")\n"),
            std::string::npos)
      << err;
  // The assembly record is shared for the rig's whole life, so this shows none of the three runs
  // got past the check.
  EXPECT_EQ(rig.assembly->calls, 0);
}

// A token spec given with --spec stands in for spec.json in the start-up check, as it does when the
// brain is found; one that is no file is named as missing.
TEST(RunAppTest, AGivenTokenSpecCountsForTheCheck) {
  // No download source, so a missing set cannot be treated as downloadable.
  const test::ScopedEnv no_download("PIMLET_MODELS_URL", std::nullopt);
  RunRig rig;
  rig.pages();
  RunRig::models(rig.paths.models_dir);
  fs::remove(rig.paths.models_dir / "spec.json");
  const fs::path given = rig.folder.path() / "elsewhere" / "my-spec.json";
  const struct {
    const char* name;
    bool file;
    int exit_code;
    std::string err;  // a line of standard error
  } cases[] = {
      {"a given file", true, 5, "Native preview: assembly stops here\n"},
      {"a given path with no file", false, 4,
       "Native preview: installation incomplete: the token spec " + given.string() + " (given with --spec)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(given.parent_path());
    if (c.file) AppHostFolder::write_text(given, R"({"rows":[1],"bans":[],"tones":[],"eos":[2]})");
    // The options entry "spec" is what --spec puts in; it replaces spec.json in the check.
    rig.options = {{"spec", given.string()}};
    std::string err;
    EXPECT_EQ(rig.run(true, rig.memory(32 * gib), &err), c.exit_code);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  rig.options.clear();
  std::string err;
  // With the option gone, the missing spec.json makes the installation incomplete again.
  EXPECT_EQ(rig.run(true, rig.memory(32 * gib), &err), 4) << "without it spec.json is still needed";
  EXPECT_NE(err.find("the token spec spec.json (in "), std::string::npos) << err;
}

// The models folder is missing and a download source is set, so start-up downloads. The adapter
// picks the target: discrete targets models_dir and may reuse the e4b folder; integrated targets
// the e4b folder with no reuse. The profile is saved only after a completed download.
TEST(RunAppTest, FirstRunDownloadFollowsTheAdapter) {
  const test::ScopedEnv base("PIMLET_MODELS_URL", std::string("https://downloads.invalid/models/"));
  for (const bool integrated : {false, true}) {
    for (const bool completes : {false, true}) {
      SCOPED_TRACE(std::string(integrated ? "integrated" : "discrete") + (completes ? ", completes" : ", quits"));
      RunRig rig;
      rig.pages();
      fs::create_directories(rig.paths.models_e4b_dir);  // a reuse folder for the large profile
      RunAppHooks hooks = rig.memory(32 * gib);
      // Fills in the adapter fields on the probe it is given; 16 GiB dedicated is logged as
      // 17179869184 bytes.
      hooks.gpus = [integrated](SystemProbe status) {
        status.adapter_name = "Card";
        status.vendor_id = 0x10DE;
        status.vram_dedicated = 16 * gib;
        status.integrated = integrated;
        return status;
      };
      fs::path target_seen, reuse_seen;
      hooks.download = [&](const fs::path& target, MacModel, const fs::path& reuse, const InstallerFiles&) {
        target_seen = target;
        reuse_seen = reuse;
        // A completed download fills the target, so the later installation check finds a full set.
        if (completes) RunRig::models(target);
        return completes;
      };
      std::string err;
      // Outside automation both outcomes end with 0: a quit download and the thrown assembly.
      EXPECT_EQ(rig.run(false, hooks, &err), 0);
      const fs::path expected = integrated ? rig.paths.models_e4b_dir : rig.paths.models_dir;
      EXPECT_EQ(target_seen, expected);
      EXPECT_EQ(reuse_seen, integrated ? fs::path() : rig.paths.models_e4b_dir);
      const std::string profile = integrated ? "e4b" : "gemma12b";
      EXPECT_NE(err.find("Native preview: model profile " + profile +
                         " on Card (17179869184 bytes dedicated, "
                         "vendor 0x10DE" +
                         (integrated ? ", integrated" : "") + ")\n"),
                std::string::npos)
          << err;
      // modelProfile is in the saved preferences only when the download completed.
      const Preferences saved = Preferences::load(rig.paths.preferences_file);
      const auto member = saved.document.find("modelProfile");
      if (completes) {
        ASSERT_NE(member, saved.document.end());
        EXPECT_EQ(*member, profile);
      } else {
        EXPECT_EQ(member, saved.document.end());
      }
    }
  }
}

}  // namespace
}  // namespace pimlet::win
