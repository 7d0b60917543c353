/*
 * Tests argument parsing, the jar-pages check, and the single-instance machinery: the lock file
 * that InstanceLock holds, claim_single_instance, the choice of runtime folder, and hand_over
 * delivering a message over a socket to a HandOverListener. Tests that could block, or that need
 * another user, run in a child through run_in_child with a time limit. fresh_dir supplies each
 * temporary folder, and each test removes its folder at the end.
 */
#include "app/process_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/hostile_local.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("pimlet-entry-" + std::to_string(platform::current_process_id()) + "-" + name);
  // Cleared first so that files from an earlier run with the same process id cannot affect the
  // test.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A "--name" takes the next argument as its value unchanged, even an empty string, non-ASCII
// bytes, or text starting with "--". In "--x --y --z w", "--y" is consumed as x's value, so "--z
// w" forms the next pair.
TEST(CollectOptions, PairsOfANameAndItsValue) {
  using Map = std::map<std::string, std::string>;
  const struct {
    std::vector<std::string> args;
    Map expected;
  } cases[] = {
      {{"pimlet"}, {}},
      {{"pimlet", "--gemma"}, {}},
      {{"pimlet", "--gemma", "X"}, {{"gemma", "X"}}},
      {{"pimlet", "--gemma", "X", "--drafter"}, {{"gemma", "X"}}},  // a name in the last position is ignored
      {{"pimlet", "--a", "1", "--a", "2"}, {{"a", "2"}}},           // the later pair wins
      {{"pimlet", "-", "--", "word", "--b", "v"}, {{"b", "v"}}},    // lone hyphens and plain words are skipped
      {{"pimlet", "--", "--c", "3"}, {{"c", "3"}}},
      {{"pimlet", "--x", "--y", "--z", "w"}, {{"x", "--y"}, {"z", "w"}}},  // a value may look like a name
      {{"pimlet", "--verify-bundle", "extra"}, {{"verify-bundle", "extra"}}},
      {{"pimlet", "--drafter", ""}, {{"drafter", ""}}},
      {{"pimlet", "--pocket", "/models/p\xC3\xA9"}, {{"pocket", "/models/p\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(collect_options(c.args), c.expected) << shown;
  }
}

TEST(IsVerifyBundle, OnlyTheOneArgumentExactly) {
  const struct {
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {{"pimlet", "--verify-bundle"}, true},       {{"pimlet"}, false},
      {{"pimlet", "--verify-bundle", "x"}, false}, {{"pimlet", "--Verify-Bundle"}, false},
      {{"pimlet", "--verify-bundle "}, false},     {{"pimlet", "x", "--verify-bundle"}, false},
  };
  // True only for exactly two arguments whose second is "--verify-bundle" byte for byte. Other
  // case, a trailing space, an extra argument or another position all give false.
  for (const auto& c : cases) EXPECT_EQ(is_verify_bundle(c.args), c.expected) << c.args.size();
}

TEST(FindJarPages, NeedsTheFacePageAsAFile) {
  const fs::path web = fresh_dir("pages");
  AppPaths paths;
  paths.web_root = web;
  const std::string missing = "the jar pages (" + web.string() + ")";
  // find_jar_pages returns an empty string only once face/index.html under web_root is a regular
  // file. Otherwise it returns a description naming the web root.
  EXPECT_EQ(find_jar_pages(paths), missing);
  fs::create_directories(web / "face" / "index.html");  // a folder of that name is not the page
  EXPECT_EQ(find_jar_pages(paths), missing);
  fs::remove(web / "face" / "index.html");
  std::ofstream(web / "face" / "index.html") << "<!doctype html>";
  EXPECT_EQ(find_jar_pages(paths), "");
  fs::remove_all(web);
}

TEST(InstanceLock, OneOwnerPerFileUntilReleased) {
  const fs::path dir = fresh_dir("lock");
  const fs::path file = dir / "Pimlet-0123456789abcdef";
  {
    platform::InstanceLock first(file);
    EXPECT_EQ(first.state(), platform::InstanceLock::State::owned);
    platform::InstanceLock second(file);
    // A second lock on the same file is taken even within one process, while a lock on a
    // differently named file is owned on its own.
    EXPECT_EQ(second.state(), platform::InstanceLock::State::taken);
    platform::InstanceLock other(dir / "Pimlet-fedcba9876543210");
    EXPECT_EQ(other.state(), platform::InstanceLock::State::owned);
  }
  // A lock file left behind (as after a crash) is no claim by itself.
  EXPECT_TRUE(fs::exists(file));
  // Leaving the scope released the locks; the file remains but can be owned again.
  platform::InstanceLock again(file);
  EXPECT_EQ(again.state(), platform::InstanceLock::State::owned);
  platform::InstanceLock missing_folder(dir / "no-such-folder" / "Pimlet-0");
  // A lock file that cannot be created gives failed, with a nonzero error().
  EXPECT_EQ(missing_folder.state(), platform::InstanceLock::State::failed);
  EXPECT_NE(missing_folder.error(), 0);
  fs::remove_all(dir);
}

// Root opens any file whatever its mode, so as root the lock is tried as "nobody" in a child.
std::optional<unsigned> unprivileged() {
  // kUnprivilegedUid is passed to run_in_child only when running as root; otherwise the child
  // keeps the current user.
  return test::running_as_root() ? std::optional<unsigned>(test::kUnprivilegedUid) : std::nullopt;
}

TEST(InstanceLock, LockFileWeMayNotWriteLetsTheStartGoOn) {
  const fs::path dir = fresh_dir("foreign-lock");
  // Others may read and enter the folder but not create files in it, so an unprivileged child
  // cannot replace the lock file.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  AppPaths paths;
  paths.data_dir = dir;
  // Only the file name is kept and joined to dir below, because with XDG_RUNTIME_DIR unset the
  // lock lives in data_dir.
  const fs::path file = instance_files(paths).lock.filename();
  // The values are the child's exit codes compared below.
  enum Outcome { runs_with_guard = 0, runs_without_guard = 1, hands_over = 2 };
  const struct {
    const char* name;
    fs::perms mode;  // of a lock file left by someone else (as by a root run)
    bool held;       // and that someone still runs
    Outcome expected;
  } cases[] = {
      {"readable but not writable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false,
       runs_with_guard},
      {"not even readable", fs::perms::none, false, runs_without_guard},
      {"readable and held", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true, hands_over},
  };
  for (const auto& c : cases) {
    fs::remove(dir / file);
    // Each case starts from a fresh empty lock file. The holder, if any, takes it before its mode
    // is tightened.
    std::ofstream(dir / file) << "";
    std::optional<platform::InstanceLock> holder;
    if (c.held) {
      holder.emplace(dir / file);
      ASSERT_EQ(holder->state(), platform::InstanceLock::State::owned) << c.name;
    }
    fs::permissions(dir / file, c.mode);
    const auto result = test::run_in_child(
        [&] {
          unsetenv("XDG_RUNTIME_DIR");  // the lock then lives in the data folder
          std::fflush(stderr);
          // A readable but unwritable lock still yields a guard, an unreadable one lets the start
          // go on without one, and a lock that is still held hands over.
          const InstanceClaim claim = claim_single_instance(paths);
          if (claim.handed_over) return static_cast<int>(hands_over);
          return static_cast<int>(claim.lock ? runs_with_guard : runs_without_guard);
        },
        10000, unprivileged());
    EXPECT_EQ(result, std::optional<int>(c.expected)) << c.name;
  }
  fs::remove_all(dir);
}

TEST(RuntimeDir, OnlyAPrivateFolderOfOurOwn) {
  const fs::path dir = fresh_dir("runtime");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied now, because setenv below may invalidate the pointer that getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  std::ofstream(dir / "file") << "";
  const struct {
    const char* name;
    std::string value;
    fs::perms mode;
    bool other_owner;  // needs root to arrange
    bool used;
  } cases[] = {
      {"private", (dir / "run").string(), fs::perms::owner_all, false, true},
      {"others may look in", (dir / "run").string(),
       fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec, false, false},
      {"group may write", (dir / "run").string(), fs::perms::owner_all | fs::perms::group_all, false, false},
      {"someone else's", (dir / "run").string(), fs::perms::owner_all, true, false},
      {"a file", (dir / "file").string(), fs::perms::owner_all, false, false},
      {"relative", "run", fs::perms::owner_all, false, false},
  };
  for (const auto& c : cases) {
    // Changing the owner needs root, so that case is skipped otherwise.
    if (c.other_owner && !test::running_as_root()) continue;
    fs::remove_all(dir / "run");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", c.mode);
    if (c.other_owner) {
      ASSERT_TRUE(test::change_owner(dir / "run", test::kUnprivilegedUid));
    }
    setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    // runtime_dir returns the variable only when it names an absolute path to a folder of this
    // user's that only its owner may use. Otherwise it returns an empty path.
    EXPECT_EQ(platform::runtime_dir(), c.used ? fs::path(c.value) : fs::path()) << c.name;
  }
  // Restores the variable as it was before the test, or removes it if it was unset.
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(dir);
}

TEST(HandOver, ListenerThatNeverAcceptsIsGivenUpOn) {
  const fs::path dir = fresh_dir("stuck");
  const fs::path socket = dir / "Pimlet-0123456789abcdef.sock";
  test::StuckListener stuck(socket);
  ASSERT_TRUE(stuck.ready());
  // In a child, so a connect that waits forever ends the test instead of hanging it.
  const auto result =
      test::run_in_child([&] { return platform::hand_over(socket, "Pimlet.ShowJar").delivered ? 1 : 0; }, 10000);
  EXPECT_EQ(result, std::optional<int>(0));
  fs::remove_all(dir);
}

TEST(HandOver, ReachesOnlyAListeningInstance) {
  const fs::path dir = fresh_dir("handover");
  // Deep enough that the socket path does not fit a socket address by itself.
  const fs::path deep = dir / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  for (const fs::path& folder : {dir, deep}) {
    const fs::path socket = folder / "Pimlet-0123456789abcdef.sock";
    // No listener exists yet, so nothing is delivered.
    EXPECT_FALSE(platform::hand_over(socket, "Pimlet.ShowJar").delivered) << folder;
    {
      platform::HandOverListener listener(socket);
      EXPECT_FALSE(listener.take_message().has_value()) << "nobody waits yet";
      const platform::HandOverResult result = platform::hand_over(socket, "Pimlet.ShowJar");
      EXPECT_TRUE(result.delivered) << folder;
      // pid names the listening process, here this same process.
      EXPECT_EQ(result.pid, platform::current_process_id());
      EXPECT_EQ(listener.take_message(), std::optional<std::string>("Pimlet.ShowJar"));
      // The socket is created with owner read and write only.
      EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The listener removes its socket when it goes out of scope at the closing brace above.
    EXPECT_FALSE(fs::exists(socket)) << "the listener removes its socket";
    // A stale socket file from an instance that died is replaced by the next listener.
    std::ofstream(socket) << "stale";
    platform::HandOverListener listener(socket);
    // The listener replaced the stale file, so delivery works again.
    EXPECT_TRUE(platform::hand_over(socket, "Pimlet.ShowJar").delivered);
  }
  fs::remove_all(dir);
}

TEST(InstanceFiles, LockAndSocketShareTheKeyedName) {
  AppPaths paths;
  paths.data_dir = "/tmp/pimlet data";
  const InstanceFiles files = instance_files(paths);
  // The name depends only on data_dir, so this fixed path pins the key.
  EXPECT_EQ(files.lock.filename(), "Pimlet-cfee0529c6424e55");
  EXPECT_EQ(files.socket.filename(), "Pimlet-cfee0529c6424e55.sock");
  // The lock and socket share one folder and one key, differing only by ".sock".
  EXPECT_EQ(files.lock.parent_path(), files.socket.parent_path());
}

}  // namespace
}  // namespace pimlet::win
