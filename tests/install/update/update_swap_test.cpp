#include "install/update/update_swap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "install/update/update_staging.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path scratch(const std::string& name) {
  const fs::path root = fs::temp_directory_path() / ("pimlet-swap-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

TEST(UpdateSwap, WhichFoldersMayBeSwapped) {
  const fs::path home = scratch("home");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path marked = home / "Desktop" / "Pimlet";
  write_file(marked / win::kInstallMarker, "Pimlet\n");
  const fs::path unmarked = home / "apps" / "Pimlet";
  fs::create_directories(unmarked);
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
  for (const auto& [folder, replaceable] : cases) EXPECT_EQ(win::app_folder_is_replaceable(folder), replaceable) << folder;
  EXPECT_TRUE(win::same_folder("/a/b/", "/a/b"));
  EXPECT_FALSE(win::same_folder("/a/B", "/a/b"));
  EXPECT_TRUE(win::same_folder("/", "///"));
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  fs::remove_all(home);
}

// A program folder with a stub that records that it started.
void make_version(const fs::path& folder, const std::string& version) {
  write_file(folder / win::kInstallMarker, "Pimlet\n");
  write_file(folder / "version.txt", version);
  write_file(folder / "pimlet", "#!/bin/sh\necho started > \"$(dirname -- \"$0\")/started\"\n");
  fs::permissions(folder / "pimlet", fs::perms::owner_all, fs::perm_options::add);
}

bool wait_for_line(const fs::path& log, const std::string& line) {
  for (int i = 0; i < 400; ++i) {
    if (read_file(log).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program that hands off: it lives on for a while, then ends.
TEST(UpdateSwap, HandOffChild) {
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of the swap tests";
  const fs::path staged = std::getenv("PIMLET_TEST_STAGED");
  const fs::path install = std::getenv("PIMLET_TEST_INSTALL");
  const fs::path work = std::getenv("PIMLET_TEST_WORK");
  ASSERT_TRUE(win::hand_off_update_swap(staged, install, work));
  if (std::getenv("PIMLET_TEST_LOSE_STAGED") != nullptr) fs::remove_all(staged);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Nothing has moved while this process lives.
  EXPECT_EQ(read_file(install / "version.txt"), "old");
  EXPECT_FALSE(fs::exists(install / "started"));
}

TEST(UpdateSwap, SwapsOnceTheProgramHasEnded) {
  struct Case {
    const char* name;
    bool lose_staged;
    const char* version;
    const char* last_line;
  };
  const Case cases[] = {
      {"swap", false, "new", "swapped"},
      {"restore", true, "old", "starting the app again, unchanged"},
  };
  for (const Case& c : cases) {
    // Folder names that a pasted command line would break on.
    const fs::path root = scratch(std::string(c.name) + " it's \"$HOME\" $(x)");
    const fs::path install = root / "Pimlet app";
    const fs::path staged = root / "Pimlet app.update";
    const fs::path work = root / "data $1" / "update";
    make_version(install, "old");
    make_version(staged, "new");
    // A leftover old folder of Pimlet's own is cleared first.
    write_file(root / "Pimlet app.old" / win::kInstallMarker, "Pimlet\n");
    std::vector<std::pair<std::string, std::string>> env = {
        {"PIMLET_TEST_STAGED", staged.string()}, {"PIMLET_TEST_INSTALL", install.string()},
        {"PIMLET_TEST_WORK", work.string()}};
    if (c.lose_staged) env.emplace_back("PIMLET_TEST_LOSE_STAGED", "1");
    const test::ChildResult child = test::run_self({"--gtest_filter=UpdateSwap.HandOffChild"}, env);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("[update] swap handed off; quitting so the folders can be renamed\n"),
              std::string::npos);
    const fs::path log = work / "apply-update.log";
    ASSERT_TRUE(wait_for_line(log, c.last_line)) << c.name << ": " << read_file(log);
    ASSERT_TRUE(wait_for_line(install / "started", "started")) << c.name;
    EXPECT_EQ(read_file(install / "version.txt"), c.version) << c.name;
    if (c.lose_staged) {
      EXPECT_NE(read_file(log).find("could not move the new version in; putting the old one back"), std::string::npos);
    } else {
      for (int i = 0; i < 100 && fs::exists(root / "Pimlet app.old"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_FALSE(fs::exists(root / "Pimlet app.old"));
      EXPECT_FALSE(fs::exists(staged));
    }
    fs::remove_all(root);
  }
}

TEST(UpdateSwap, AFolderInTheWayThatIsNotPimletsStays) {
  const fs::path root = scratch("in-the-way");
  const fs::path install = root / "app";
  make_version(install, "old");
  make_version(root / "app.update", "new");
  write_file(root / "app.old" / "mine.txt", "the user's");
  const test::ChildResult child = test::run_self(
      {"--gtest_filter=UpdateSwap.HandOffChild"},
      {{"PIMLET_TEST_STAGED", (root / "app.update").string()}, {"PIMLET_TEST_INSTALL", install.string()},
       {"PIMLET_TEST_WORK", (root / "work").string()}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  ASSERT_TRUE(wait_for_line(root / "work" / "apply-update.log", "starting the app again, unchanged"));
  EXPECT_NE(read_file(root / "work" / "apply-update.log").find("could not move the installed app aside"),
            std::string::npos);
  EXPECT_EQ(read_file(root / "app.old" / "mine.txt"), "the user's");
  EXPECT_EQ(read_file(install / "version.txt"), "old");
  fs::remove_all(root);
}

}  // namespace
}  // namespace pimlet
