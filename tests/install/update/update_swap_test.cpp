/*
 * Tests that an update is applied by swapping a staged folder with the installed one only after
 * the handing-off program has ended, and tests which folders may be replaced at all. Each swap
 * test builds the old install by hand. It stages the new one through the real installer against a
 * local download server. It then reruns this test binary as a child limited to HandOffChild, which
 * calls hand_off_update_swap with paths and injected faults taken from environment variables, and
 * then exits. The handed-off script works on its own from then on: the parent polls its log and
 * the "started" file that the stub program writes, then checks which version is whole in which
 * folder.
 */
#include "install/update/update_swap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/sha256.h"
#include "install/update/update_staging.h"
#include "platform/download_file.h"
#include "tests/support/download_server.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and truncates, so rewriting an existing file, as is done with the
// script in HandOffChild, replaces it completely.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so wait_for_line can poll a log that does
// not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The root's name holds the process id and the given name, and the folder is emptied first so that
// each test starts from nothing.
fs::path scratch(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / ("pimlet-swap-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// HOME points at a scratch folder so the check judges these cases against it. The last case
// expects "x/.." to collapse even though x does not exist.
TEST(UpdateSwap, WhichFoldersMayBeSwapped) {
  const fs::path home = scratch("home");
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may overwrite the storage that getenv's pointer refers to.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path marked = home / "Desktop" / "Pimlet";
  write_file(marked / win::kInstallMarker, "Pimlet\n");
  const fs::path unmarked = home / "apps" / "Pimlet";
  fs::create_directories(unmarked);
  // The home folder, Desktop itself, .local/bin, a relative path, root, an empty path, a system
  // folder and an unmarked Pimlet folder are all refused. Only the folder holding the install
  // marker passes, with or without a trailing slash.
  const std::pair<fs::path, bool> cases[] = {
      {home, false},
      {fs::path(home.string() + "/Desktop/"), false},
      {home / "Desktop", false},
      {home / ".local" / "bin", false},
      {"relative/Pimlet", false},
      {"/", false},
      {"", false},
      {"/usr", false},
      {unmarked, false},
      {marked, true},
      {fs::path(marked.string() + "/"), true},
      {home / "Desktop" / "x" / ".." / "Pimlet", true},
  };
  for (const auto& [folder, replaceable] : cases)
    EXPECT_EQ(win::app_folder_is_replaceable(folder), replaceable) << folder;
  // same_folder ignores trailing and repeated slashes but tells case apart.
  EXPECT_TRUE(win::same_folder("/a/b/", "/a/b"));
  EXPECT_FALSE(win::same_folder("/a/B", "/a/b"));
  EXPECT_TRUE(win::same_folder("/", "///"));
  // HOME is put back exactly as it was, which means unset if it was unset.
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  fs::remove_all(home);
}

// The installed version: a stub program that records that it started, set up by hand.
void make_version(const fs::path& folder, const std::string& version) {
  // version.txt lets later checks tell old from new. The stub writes "started" beside itself, so a
  // test can see that this copy was the one launched.
  write_file(folder / win::kInstallMarker, "Pimlet\n");
  write_file(folder / "version.txt", version);
  write_file(folder / "pimlet", "#!/bin/sh\necho started > \"$(dirname -- \"$0\")/started\"\n");
  // write_file creates files without execute bits, so they are added here for the stub to run.
  fs::permissions(folder / "pimlet", fs::perms::owner_all, fs::perm_options::add);
}

// Hex SHA-256 of the bytes, as the manifest's sha256 field expects.
std::string digest_of(std::string_view bytes) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish_hex();
}

// The new version as an update brings it: served, fetched and verified by the installer into the
// staged folder, whose program is written with no mode of the test's.
void stage_through_installer(const fs::path& staged, const std::string& version) {
  // The served files sit beside the staged folder and are removed once staging succeeds.
  const fs::path feed = staged.parent_path() / "feed";
  const std::pair<std::string, std::string> files[] = {
      {win::kInstallMarker, "Pimlet\n"},
      {"version.txt", version},
      {"pimlet", "#!/bin/sh\necho started > \"$(dirname -- \"$0\")/started\"\n"}};
  // Each manifest entry gives a path, its byte count and its digest, all computed from the same
  // bytes that are served.
  nlohmann::json list = {{"payload", "app"}, {"files", nlohmann::json::array()}};
  for (const auto& [path, bytes] : files) {
    write_file(feed / path, bytes);
    list["files"].push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", digest_of(bytes)}});
  }
  test::DownloadServer server(feed);
  // The installer's Impl is driven directly. ok is checked only after install() returns and the
  // mailbox has been dispatched once.
  auto impl = std::make_shared<ModelInstaller::Impl>();
  impl->base_url = server.base_url();
  impl->target_dir = staged.string();
  impl->manifest_text = list.dump();
  impl->mailbox = std::make_shared<InstallerMailbox>();
  bool ok = false;
  std::string message;
  impl->log = [](const std::string&) {};
  impl->on_finish = [&](bool success, const std::string& text) {
    ok = success;
    message = text;
  };
  impl->install();
  impl->mailbox->dispatch();
  ASSERT_TRUE(ok) << message;
  fs::remove_all(feed);
}

// Up to 400 polls 50 ms apart, about 20 seconds, before giving up.
bool wait_for_line(const fs::path& log, const std::string& line) {
  for (int i = 0; i < 400; ++i) {
    if (read_file(log).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A whole, marked Pimlet folder of that version whose program can start.
void expect_whole(const fs::path& folder, const std::string& version) {
  EXPECT_EQ(read_file(folder / "version.txt"), version) << folder;
  EXPECT_TRUE(fs::is_regular_file(folder / win::kInstallMarker)) << folder;
  // Checks that the program is still startable, which catches a swap that drops the execute bits.
  EXPECT_TRUE(platform::is_startable_program((folder / "pimlet").c_str())) << folder;
}

// The program that hands off: it lives on for a while, then ends.
TEST(UpdateSwap, HandOffChild) {
  // Skipped in a normal run: it runs only when run_self starts it with the variables read below.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of the swap tests";
  const fs::path staged = std::getenv("PIMLET_TEST_STAGED");
  const fs::path install = std::getenv("PIMLET_TEST_INSTALL");
  const fs::path work = std::getenv("PIMLET_TEST_WORK");
  // The folder moves a test refuses, each as the error the step fails with.
  platform::SwapFaults faults;
  const std::pair<const char*, int*> refusals[] = {{"PIMLET_TEST_REFUSE_EXCHANGE", &faults.exchange},
                                                    {"PIMLET_TEST_REFUSE_ASIDE", &faults.aside},
                                                    {"PIMLET_TEST_REFUSE_MOVE_IN", &faults.move_in}};
  for (const auto& [name, error] : refusals) {
    // Each variable that is set becomes the errno its step fails with; a non-numeric value reads
    // as 0.
    if (const char* value = std::getenv(name)) *error = std::atoi(value);
  }
  ASSERT_TRUE(win::hand_off_update_swap(staged, install, work, faults));
  // These run after the hand-off has succeeded, so only the script can discover that the new
  // version is gone or not executable.
  if (std::getenv("PIMLET_TEST_LOSE_STAGED") != nullptr) fs::remove_all(staged);
  if (std::getenv("PIMLET_TEST_BREAK_STAGED") != nullptr) fs::permissions(staged / "pimlet", fs::perms(0644));
  if (const char* step = std::getenv("PIMLET_TEST_KILL_AFTER")) {
    // The script is killed right after the last line holding `step`, as a logout or a power cut would.
    std::string script = read_file(work / "apply-update.sh");
    // rfind picks the last occurrence of the step text. The kill line goes right after the end of
    // that line, and $$ is the script's own shell, so nothing after it runs.
    const std::size_t line = script.rfind(step);
    ASSERT_NE(line, std::string::npos) << step;
    script.insert(script.find('\n', line) + 1, "echo \"stopped here\" >>\"$LOG\"; kill -KILL $$\n");
    write_file(work / "apply-update.sh", script);
  }
  // The child stays alive for two seconds; the checks below prove the script waits for this
  // process to end before moving anything.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Nothing has moved while this process lives.
  EXPECT_EQ(read_file(install / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(install / "started"));
}

// The scratch root, the installed folder, the staged folder beside it and the work folder that
// holds the script, its log and any not-applied reason.
struct SwapFolders {
  fs::path root, install, staged, work;
};

SwapFolders swap_folders(const std::string& name) {
  // Folder names that a pasted command line would break on.
  const fs::path root = scratch(name + " it's \"$HOME\" $(x)");
  return {root, root / "Pimlet app", root / "Pimlet app.update", root / "data $1" / "update"};
}

// env is taken by value, so appending the three paths leaves the caller's list unchanged.
test::ChildResult hand_off_in_child(const SwapFolders& f, std::vector<std::pair<std::string, std::string>> env) {
  env.emplace_back("PIMLET_TEST_STAGED", f.staged.string());
  env.emplace_back("PIMLET_TEST_INSTALL", f.install.string());
  env.emplace_back("PIMLET_TEST_WORK", f.work.string());
  return test::run_self({"--gtest_filter=UpdateSwap.HandOffChild"}, env);
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Turns step/errno pairs into environment strings for HandOffChild.
Env refuse(std::initializer_list<std::pair<const char*, int>> steps) {
  Env env;
  for (const auto& [step, error] : steps) env.emplace_back(step, std::to_string(error));
  return env;
}

TEST(UpdateSwap, SwapsOnceTheProgramHasEnded) {
  struct Case {
    const char* name;
    Env env;
    const char* version;
    // take_unapplied_update must also return exactly this text.
    const char* reason;  // the log line that says why not, also left for the next start; or null
    bool staged_kept = false;  // refused moves leave the staged version whole for another try
  };
  const char* const exchange = "PIMLET_TEST_REFUSE_EXCHANGE";
  // EINVAL and EXDEV on the exchange make the script fall back to two renames and still swap,
  // while EACCES stops everything. Refusing the aside or move-in rename then leaves the old app in
  // place.
  const Case cases[] = {
      {"swap", {}, "new", nullptr},
      // Where the file system has no exchange, the two renames do it.
      {"no exchange here", refuse({{exchange, EINVAL}}), "new", nullptr},
      {"no exchange across layers", refuse({{exchange, EXDEV}}), "new", nullptr},
      {"lost", {{"PIMLET_TEST_LOSE_STAGED", "1"}}, "old", "the new version cannot be started; the installed app stays"},
      {"not startable",
       {{"PIMLET_TEST_BREAK_STAGED", "1"}},
       "old",
       "the new version cannot be started; the installed app stays"},
      // Another failure of the exchange is not one renames would mend: nothing is moved.
      {"exchange refused", refuse({{exchange, EACCES}}), "old",
       "could not move the new version in; the installed app stays", true},
      {"every move refused",
       refuse({{exchange, EXDEV}, {"PIMLET_TEST_REFUSE_ASIDE", EXDEV}}),
       "old",
       "could not move the installed app aside; it stays",
       true},
      {"the new version cannot move in",
       refuse({{exchange, EINVAL}, {"PIMLET_TEST_REFUSE_MOVE_IN", EXDEV}}),
       "old",
       "could not move the new version in; the installed app was put back",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SwapFolders f = swap_folders(c.name);
    make_version(f.install, "old");
    stage_through_installer(f.staged, "new");
    // A leftover old folder of Pimlet's own is cleared first.
    write_file(f.root / "Pimlet app.old" / win::kInstallMarker, "Pimlet\n");
    // As is a reason an earlier swap left.
    write_file(f.work / "not-applied", "an earlier swap's reason\n");
    const test::ChildResult child = hand_off_in_child(f, c.env);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("[update] swap handed off; quitting so the folders can be renamed\n"),
              std::string::npos);
    const fs::path log = f.work / "apply-update.log";
    // A successful swap logs "swapped"; every refusal ends with the restart-unchanged line.
    ASSERT_TRUE(wait_for_line(log, c.reason == nullptr ? "swapped" : "starting the app again, unchanged"))
        << read_file(log);
    // The app is started again in every case, whichever version is then installed.
    ASSERT_TRUE(wait_for_line(f.install / "started", "started"));
    expect_whole(f.install, c.version);
    if (c.reason != nullptr) {
      EXPECT_NE(read_file(log).find(c.reason), std::string::npos) << read_file(log);
      EXPECT_EQ(read_file(log).find("swapped"), std::string::npos);
      EXPECT_EQ(win::take_unapplied_update(f.work), std::optional<std::string>(c.reason));
      if (c.staged_kept) expect_whole(f.staged, "new");
    } else {
      // Clean-up runs after the app is restarted, so the test waits up to 5 seconds for both
      // leftover folders to go.
      for (int i = 0; i < 100 && (fs::exists(f.root / "Pimlet app.old") || fs::exists(f.staged)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_FALSE(fs::exists(f.root / "Pimlet app.old"));
      EXPECT_FALSE(fs::exists(f.staged));
      EXPECT_EQ(win::take_unapplied_update(f.work), std::nullopt);
    }
    // Told once: taken, the reason is gone.
    EXPECT_EQ(win::take_unapplied_update(f.work), std::nullopt);
    fs::remove_all(f.root);
  }
}

// Each entry is text from the script, and the kill lands after the last line containing it.
// Nonzero entries refuse the exchange so that the rename path runs; every point tested lies after
// the new version is in place.
TEST(UpdateSwap, KilledAfterAnyStepTheInstallFolderIsWhole) {
  // Each step of the script in turn, from right after the exchange (or the renames where the file
  // system has none) to the last clean-up.
  const struct {
    const char* step;
    int exchange_error;
  } steps[] = {{"esac", 0},
               {"echo \"swapped\"", 0},
               {"mv -T", 0},
               {"\"$INSTALL/pimlet\" >/dev/null 2>&1 &", 0},
               {"rm -rf -- \"$AWAY\"", 0},
               {"esac", EXDEV},
               {"echo \"swapped\"", EXDEV},
               {"\"$INSTALL/pimlet\" >/dev/null 2>&1 &", EINVAL},
               {"rm -rf -- \"$AWAY\"", EINVAL}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const char* step = steps[i].step;
    SCOPED_TRACE(std::string(step) + (steps[i].exchange_error != 0 ? ", renamed" : ", exchanged"));
    const SwapFolders f = swap_folders("killed-" + std::to_string(i));
    make_version(f.install, "old");
    stage_through_installer(f.staged, "new");
    Env env = {{"PIMLET_TEST_KILL_AFTER", step}};
    if (steps[i].exchange_error != 0) env.emplace_back("PIMLET_TEST_REFUSE_EXCHANGE", std::to_string(steps[i].exchange_error));
    const test::ChildResult child = hand_off_in_child(f, env);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // The leading newline matches the injected echo only at the start of a log line.
    ASSERT_TRUE(wait_for_line(f.work / "apply-update.log", "\nstopped here")) << read_file(f.work / "apply-update.log");
    expect_whole(f.install, "new");
    // What is left beside it is the old version, marked, which the next update clears away.
    for (const fs::path& left : {f.staged, fs::path(f.install.string() + ".old")}) {
      if (fs::exists(left)) expect_whole(left, "old");
    }
    fs::remove_all(f.root);
  }
}

TEST(UpdateSwap, ANewVersionThatCannotStartIsNotHandedOff) {
  const SwapFolders f = swap_folders("refused");
  make_version(f.install, "old");
  make_version(f.staged, "new");
  // 0644 clears the execute bits, so the hand-off must refuse up front.
  fs::permissions(f.staged / "pimlet", fs::perms(0644));
  ::testing::internal::CaptureStderr();
  // No child is used here: the refusal happens in this process, prints the message below and
  // writes no script.
  EXPECT_FALSE(win::hand_off_update_swap(f.staged, f.install, f.work));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[update] the new version cannot be started; keeping this one\n");
  EXPECT_FALSE(fs::exists(f.work / "apply-update.sh"));
  expect_whole(f.install, "old");
  fs::remove_all(f.root);
}

TEST(UpdateSwap, AFolderInTheWayThatIsNotPimletsStays) {
  const fs::path root = scratch("in-the-way");
  const fs::path install = root / "app";
  make_version(install, "old");
  stage_through_installer(root / "app.update", "new");
  // Without the install marker, app.old counts as the user's folder and must survive.
  write_file(root / "app.old" / "mine.txt", "the user's");
  const test::ChildResult child = test::run_self({"--gtest_filter=UpdateSwap.HandOffChild"},
                                                 {{"PIMLET_TEST_STAGED", (root / "app.update").string()},
                                                  {"PIMLET_TEST_INSTALL", install.string()},
                                                  {"PIMLET_TEST_WORK", (root / "work").string()}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  ASSERT_TRUE(wait_for_line(install / "started", "started"));
  // The swap needs no room beside the install folder: the old version is cleared where it landed.
  for (int i = 0; i < 100 && fs::exists(root / "app.update"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(root / "app.update"));
  EXPECT_EQ(read_file(root / "app.old" / "mine.txt"), "the user's");
  expect_whole(install, "new");
  fs::remove_all(root);
}

}  // namespace
}  // namespace pimlet
