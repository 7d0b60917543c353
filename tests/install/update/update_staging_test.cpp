/*
 * Tests how a verified update is staged beside the install. seed_update hard-links installed files
 * whose path, size and SHA-256 match the manifest into the partial folder. carry_unlisted_files
 * copies the user's files that no manifest entry owns. download_update uses the manifest text
 * inside the offer, seeds and carries, fetches only what is still missing, and leaves a staged
 * folder with no partial folder behind. Failures and cancels are reported through FirstRunHooks,
 * which ScriptedInstallDialogs records. Each test works in its own temp root holding install_,
 * staged_ and partial_ side by side.
 */
#include "install/update/update_staging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/installer/installer_impl.h"
#include "install/installer/sha256.h"
#include "platform/download_file.h"
#include "platform/main_loop.h"
#include "tests/support/download_server.h"
#include "tests/support/scripted_install_dialogs.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hex digest in the form the manifest's sha256 field expects.
std::string digest_of(std::string_view bytes) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish_hex();
}

// One manifest file entry: its path, its byte count and the digest of those bytes.
nlohmann::json entry(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"bytes", bytes.size()}, {"sha256", digest_of(bytes)}};
}

class UpdateStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pimlet-staging-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    install_ = root_ / "Pimlet";
    staged_ = root_ / "Pimlet.update";
    partial_ = root_ / "Pimlet.update.partial";
    fs::create_directories(install_);
    // partial_ exists from the start because seed and carry write straight into it.
    fs::create_directories(partial_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, install_, staged_, partial_;
};

TEST_F(UpdateStaging, SeedsOnlyWhatItCanProveUnchanged) {
  const std::string same = "unchanged program file";
  write_file(install_ / "lib" / "same.so", same);
  write_file(install_ / "other.bin", "old content!");
  write_file(install_ / "split.bin", same);
  write_file(install_ / "upper.bin", same);
  write_file(root_ / "outside.bin", same);
  // An upper-case digest, so the upper.bin entry does not match the installed file.
  std::string upper = digest_of(same);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  nlohmann::json split = entry("split.bin", same);
  // An entry split into parts is not seeded, even though its whole-file digest matches.
  split["parts"] = {{{"name", "split.bin.0"}, {"bytes", same.size()}}};
  const nlohmann::json manifest = {{"files",
                                    {entry("lib/same.so", same),
                                     entry("other.bin", "new content!"),
                                     split,
                                     {{"path", "upper.bin"}, {"bytes", same.size()}, {"sha256", upper}},
                                     entry("../outside.bin", same),
                                     entry("empty.bin", "")}}};
  ::testing::internal::CaptureStderr();
  // Only lib/same.so qualifies. other.bin differs in content, split.bin has parts, upper.bin's
  // digest is upper-case, ../outside.bin points above the install, and empty.bin does not exist
  // there. So placed is the 22 bytes of same.
  const std::uint64_t placed = win::seed_update(manifest.dump(), install_, partial_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(placed, same.size());
  EXPECT_EQ(read_file(partial_ / "lib" / "same.so"), same);
  // A link count of 2 proves the file was hard-linked, not copied.
  EXPECT_EQ(fs::hard_link_count(install_ / "lib" / "same.so"), 2u);
  for (const char* absent : {"other.bin", "split.bin", "upper.bin", "empty.bin"}) {
    EXPECT_FALSE(fs::exists(partial_ / absent)) << absent;
  }
  // outside.bin keeps a count of 1, so the "../" entry was not followed out of the install folder.
  EXPECT_EQ(fs::hard_link_count(root_ / "outside.bin"), 1u);
  // 22 bytes prints as 0.0 MB.
  EXPECT_NE(log.find("[update] seeded 0.0 MB from the installed app\n"), std::string::npos);
  EXPECT_EQ(win::seed_update("not json", install_, partial_), 0u);
}

TEST_F(UpdateStaging, CarriesTheUsersFilesOnly) {
  for (const char* file : {"user/notes.txt", "web/index.html", "resources/a0.dat", "manifest.json", "libx.so",
                           "plugins/y.so", "Readme.TXT", "user/keep.txt", "pimlet"}) {
    write_file(install_ / file, std::string("installed ") + file);
  }
  fs::create_directories(root_ / "elsewhere");
  write_file(root_ / "elsewhere" / "secret.txt", "not the program's");
  fs::create_directory_symlink(root_ / "elsewhere", install_ / "linked");
  write_file(partial_ / "user" / "keep.txt", "already here");
  // The list owns readme.txt, which matches Readme.TXT regardless of case, and pimlet.
  const nlohmann::json manifest = {{"files", {entry("readme.txt", "x"), entry("pimlet", "new")}}};
  ::testing::internal::CaptureStderr();
  const win::CarryResult carried = win::carry_unlisted_files(manifest.dump(), install_, partial_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(carried.complete);
  // Only user/notes.txt and plugins/y.so are carried. user/keep.txt already sits in the partial
  // folder and is left alone, uncounted. web, resources, manifest.json, libx.so and the linked
  // folder are left behind too, though no entry names them.
  EXPECT_EQ(carried.count, 2u);
  EXPECT_EQ(read_file(partial_ / "user" / "notes.txt"), "installed user/notes.txt");
  EXPECT_EQ(read_file(partial_ / "plugins" / "y.so"), "installed plugins/y.so");
  EXPECT_EQ(read_file(partial_ / "user" / "keep.txt"), "already here");
  for (const char* absent : {"web", "resources", "manifest.json", "libx.so", "Readme.TXT", "pimlet", "linked"}) {
    EXPECT_FALSE(fs::exists(partial_ / absent)) << absent;
  }
  EXPECT_NE(log.find("[update] carried 2 file(s) this update does not own\n"), std::string::npos);

  // A file that cannot be placed (a link planted in the partial folder) makes the carry incomplete.
  fs::remove_all(partial_);
  fs::create_directories(partial_);
  // user in the partial folder now points elsewhere, so placing user/notes.txt would write outside
  // it.
  fs::create_directory_symlink(root_ / "elsewhere", partial_ / "user");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(win::carry_unlisted_files(manifest.dump(), install_, partial_).complete);
  ::testing::internal::GetCapturedStderr();
  // Nothing was written through the link into the outside folder.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "notes.txt"));
}

TEST_F(UpdateStaging, StagesFromTheVerifiedListOnly) {
  const fs::path feed = root_ / "feed";
  fs::create_directories(feed);
  DownloadServer server(feed);
  const std::string program = "#!/bin/sh\necho new\n";
  const std::string kept = std::string(100000, 'k');
  const std::string data = std::string(50000, 'd');
  write_file(install_ / "lib" / "kept.bin", kept);
  write_file(install_ / "user" / "mine.txt", "mine");
  write_file(feed / "files" / "pimlet", program);
  write_file(feed / "files" / "data" / "x.bin", data);
  write_file(feed / "files" / "pimlet-install-marker", "Pimlet\n");
  write_file(feed / "files" / "evil.bin", "not verified");
  // The offer carries this list; the feed's own manifest.json adds evil.bin, which must be
  // ignored.
  const nlohmann::json verified = {{"payload", "app"},
                                   {"files",
                                    {entry("pimlet", program), entry("lib/kept.bin", kept), entry("data/x.bin", data),
                                     entry("pimlet-install-marker", "Pimlet\n")}}};
  nlohmann::json unverified = verified;
  unverified["files"].push_back(entry("evil.bin", "not verified"));
  write_file(feed / "files" / "manifest.json", unverified.dump());

  win::UpdateInfo offer;
  offer.app_version = "0.1.34";
  offer.app_build = "35";
  offer.base_url = server.base_url() + "files/";
  offer.manifest = verified.dump();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(win::download_update(offer, install_, staged_));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The 100000 bytes of kept.bin come from the install and are logged as 0.1 MB.
  EXPECT_NE(log.find("[update] seeded 0.1 MB from the installed app"), std::string::npos) << log;
  EXPECT_EQ(read_file(staged_ / "pimlet"), program);
  EXPECT_EQ(read_file(staged_ / "lib" / "kept.bin"), kept);
  EXPECT_EQ(read_file(staged_ / "user" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(staged_ / "evil.bin"));
  EXPECT_FALSE(fs::exists(partial_));
  // The feed's manifest is never requested, and neither evil.bin nor the seeded kept.bin is
  // fetched.
  EXPECT_EQ(server.count("files/manifest.json"), 0u);
  EXPECT_EQ(server.count("files/evil.bin"), 0u);
  EXPECT_EQ(server.count("files/lib/kept.bin"), 0u);

  // Arrived 0644 like every download, the program can still be started.
  EXPECT_TRUE(platform::is_startable_program((staged_ / "pimlet").c_str()));

  // A failed download says why and keeps the installed program.
  fs::remove_all(staged_);
  // gone.bin is not on the feed, so every attempt fails.
  offer.manifest = nlohmann::json{{"payload", "app"}, {"files", {entry("gone.bin", "x")}}}.dump();
  test::ScriptedInstallDialogs dialogs;
  win::FirstRunHooks hooks = dialogs.hooks();
  // The retry pause is cut so the failing retries finish quickly.
  hooks.prepare = [](ModelInstaller& installer) { installer.impl().timings.retry_pause_seconds = 0.01; };
  EXPECT_FALSE(win::download_update(offer, install_, staged_, hooks));
  EXPECT_TRUE(dialogs.logged("[update] not staged: The download server did not answer for gone.bin.\n"));
  ASSERT_EQ(dialogs.asked().size(), 1u);
  EXPECT_EQ(dialogs.asked()[0].instruction, "The update did not finish");
  EXPECT_EQ(dialogs.asked()[0].content,
            "The download server did not answer for gone.bin.\n\nPimlet was not changed, and what arrived is kept: "
            "checking again picks up where it stopped.");
  ASSERT_EQ(dialogs.windows().size(), 1u);
  EXPECT_EQ(dialogs.windows()[0].heading, "Downloading Pimlet 0.1.34.");
  EXPECT_EQ(read_file(install_ / "lib" / "kept.bin"), kept);
}

// The feed of a small update and its verified offer.
struct SmallUpdate {
  // The comma expression creates the feed folder before the server is built on it.
  explicit SmallUpdate(const fs::path& feed) : server((fs::create_directories(feed), feed)) {
    for (const auto& [path, bytes] : files) write_file(feed / path, bytes);
    nlohmann::json list = {{"payload", "app"}, {"files", nlohmann::json::array()}};
    for (const auto& [path, bytes] : files) list["files"].push_back(entry(path, bytes));
    offer.app_version = "0.1.34";
    offer.base_url = server.base_url();
    offer.manifest = list.dump();
  }
  // Totals the server's requests for the three listed files; 0 means nothing was downloaded.
  std::size_t fetched() const {
    std::size_t count = 0;
    for (const auto& file : files) count += server.count(file.first);
    return count;
  }

  const std::pair<std::string, std::string> files[3] = {
      {"pimlet", "#!/bin/sh\necho new\n"}, {"data/x.bin", std::string(20000, 'x')}, {win::kInstallMarker, "Pimlet\n"}};
  DownloadServer server;
  win::UpdateInfo offer;
};

TEST_F(UpdateStaging, ALeftoverStagedFolderCarriesNothingIn) {
  SmallUpdate update(root_ / "feed");
  write_file(install_ / win::kInstallMarker, "Pimlet\n");
  write_file(install_ / "pimlet", "#!/bin/sh\necho old\n");
  write_file(install_ / "mine" / "notes.txt", "the notes as they are now");
  // What a stopped swap leaves: a whole Pimlet folder, here with files no list names, an old copy of
  // the user's notes and one file the update lists.
  write_file(staged_ / win::kInstallMarker, "Pimlet\n");
  write_file(staged_ / "libx.so", "an old library");
  write_file(staged_ / "web" / "old.js", "old page");
  write_file(staged_ / "mine" / "notes.txt", "the notes as they were");
  write_file(staged_ / "mine" / "gone.txt", "deleted from the install since");
  // Matches the listed data/x.bin, so it may be kept instead of fetched.
  write_file(staged_ / "data" / "x.bin", update.files[1].second);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(win::download_update(update.offer, install_, staged_));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Files no list names, and a user file since deleted from the install, do not survive into the
  // staged folder.
  for (const char* absent : {"libx.so", "web", "mine/gone.txt"}) {
    EXPECT_FALSE(fs::exists(staged_ / absent)) << absent;
  }
  // The user's files come from the install as it is, never from the leftover.
  EXPECT_EQ(read_file(staged_ / "mine" / "notes.txt"), "the notes as they are now");
  EXPECT_EQ(read_file(staged_ / "pimlet"), update.files[0].second);
  EXPECT_EQ(read_file(staged_ / "data" / "x.bin"), update.files[1].second);
  // What the leftover proved to hold is not fetched again.
  EXPECT_EQ(update.server.count("data/x.bin"), 0u);
  // The 20000 kept bytes print as 0.0 MB.
  EXPECT_NE(log.find("[update] kept 0.0 MB from an earlier attempt\n"), std::string::npos) << log;
}

// Makes the folder's entries impossible to delete, even for root where the file system allows;
// false when this machine cannot.
bool pin_entries(const fs::path& folder) {
  write_file(folder / "probe.txt", "");
  // When chattr fails, a 0555 mode blocks deletion for a non-root user.
  if (std::system(("chattr +i '" + folder.string() + "' 2>/dev/null").c_str()) != 0)
    fs::permissions(folder, fs::perms(0555));
  std::error_code error;
  // The probe decides: for root, 0555 does not stop the removal, so false is returned and the case
  // is skipped.
  return !fs::remove(folder / "probe.txt", error);
}

void unpin_entries(const fs::path& folder) {
  // Reverses both ways of pinning; chattr's result is ignored, since it may never have been
  // applied.
  std::system(("chattr -i '" + folder.string() + "' 2>/dev/null").c_str());
  fs::permissions(folder, fs::perms::owner_all);
}

// What may stand where the update is staged, and what staging does about it.
TEST_F(UpdateStaging, WhatStandsInTheWayOfStaging) {
  const fs::path elsewhere = root_ / "elsewhere";
  const std::string in_the_way =
      staged_.string() + " is in the way of the update and is not a Pimlet folder. Move it away and check again.";
  struct Case {
    const char* name;
    std::function<bool()> set_up;  // false: this machine cannot make the case
    std::string message;           // empty: staged
    fs::path kept;                 // still holds "the user's" afterwards
  };
  // Per the cases: an empty folder is staged over, and a link is replaced without touching its
  // target. A user folder or a plain file, neither carrying the install marker, is refused. A
  // marked leftover whose removal fails reports the removal error.
  const Case cases[] = {
      {"an empty folder", [&] { return fs::create_directories(staged_); }, "", {}},
      {"a link",
       [&] {
         write_file(elsewhere / "letter.txt", "the user's");
         fs::create_directory_symlink(elsewhere, staged_);
         return true;
       },
       "",
       elsewhere / "letter.txt"},
      {"a folder of the user's",
       [&] {
         write_file(staged_ / "letter.txt", "the user's");
         return true;
       },
       in_the_way,
       staged_ / "letter.txt"},
      {"a file",
       [&] {
         write_file(staged_, "the user's");
         return true;
       },
       in_the_way,
       staged_},
      // A leftover whose removal fails midway: a folder whose files may not be deleted, beside others
      // that may. Last: a machine that cannot make it skips it.
      {"a leftover that cannot be removed",
       [&] {
         write_file(staged_ / win::kInstallMarker, "Pimlet\n");
         write_file(staged_ / "a" / "first.txt", "goes");
         write_file(staged_ / "z" / "stuck.txt", "stays");
         return pin_entries(staged_ / "z");
       },
       "The folder of an earlier update could not be removed: " + staged_.string() + " (",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh feed and server, so fetched counts only its own requests.
    SmallUpdate update(root_ / "feed");
    write_file(install_ / "pimlet", "#!/bin/sh\necho old\n");
    if (!c.set_up()) GTEST_SKIP() << "this machine cannot make a file that may not be deleted";
    test::ScriptedInstallDialogs dialogs;
    const bool staged = win::download_update(update.offer, install_, staged_, dialogs.hooks());
    // Only the pinned case leaves z behind, and it is unpinned at once so later removal can
    // succeed.
    const bool pinned = fs::exists(staged_ / "z");
    if (pinned) unpin_entries(staged_ / "z");
    EXPECT_EQ(staged, c.message.empty());
    if (c.message.empty()) {
      EXPECT_EQ(read_file(staged_ / "pimlet"), update.files[0].second);
      EXPECT_FALSE(fs::exists(staged_ / "letter.txt"));
      EXPECT_TRUE(dialogs.asked().empty());
    } else {
      // Said, and nothing is staged on top of what stays.
      EXPECT_EQ(dialogs.asked().size(), 1u);
      for (const auto& asked : dialogs.asked()) {
        EXPECT_EQ(asked.instruction, "The update did not finish");
        // rfind from 0 tests a prefix: the pinned case's text continues after "(" with details of
        // the failure.
        EXPECT_EQ(asked.content.rfind(c.message, 0), 0u) << asked.content;
      }
      // A refusal comes before any download: nothing fetched, no progress window, nothing staged.
      EXPECT_EQ(update.fetched(), 0u);
      EXPECT_TRUE(dialogs.windows().empty());
      EXPECT_FALSE(fs::exists(staged_ / "pimlet"));
    }
    if (!c.kept.empty()) EXPECT_EQ(read_file(c.kept), "the user's");
    if (pinned) {
      // Stopped midway, the leftover is still marked as Pimlet's, so the next attempt removes it.
      EXPECT_TRUE(fs::is_regular_file(staged_ / win::kInstallMarker));
      EXPECT_TRUE(win::download_update(update.offer, install_, staged_, dialogs.hooks()));
      EXPECT_FALSE(fs::exists(staged_ / "z"));
      EXPECT_EQ(read_file(staged_ / "pimlet"), update.files[0].second);
    }
    std::error_code ignored;
    // Cleanup passes an error_code because several of these paths exist only in some cases.
    fs::remove_all(staged_, ignored);
    fs::remove_all(elsewhere, ignored);
    fs::remove_all(root_ / "feed", ignored);
    fs::remove_all(partial_, ignored);
  }
}

TEST_F(UpdateStaging, CancelDuringTheDownloadKeepsTheLoopRunning) {
  const fs::path feed = root_ / "feed";
  write_file(feed / "slow.bin", "slow");
  DownloadServer server(feed);
  // The file never arrives, so the download only ends by cancel.
  server.set_fault("slow.bin", {DownloadServer::Fault::stall, 0});
  win::UpdateInfo offer;
  offer.app_version = "0.1.34";
  offer.base_url = server.base_url();
  offer.manifest = nlohmann::json{{"payload", "app"}, {"files", {entry("slow.bin", "slow")}}}.dump();

  platform::MainLoop loop;
  bool fired = false;
  // Cancel is pressed only once a timer of the loop, set before the download, has fired during it.
  test::ScriptedInstallDialogs dialogs;
  // The single scripted press waits until the timer has fired and the server has seen the request.
  dialogs.presses = {{[&](const auto&) { return fired && server.count("slow.bin") > 0; }}};
  win::FirstRunHooks hooks = dialogs.hooks();
  hooks.loop = &loop;
  // The 50 ms timer fires only if the loop keeps running while download_update waits on the
  // stalled file.
  loop.add_timeout(50, [&] { fired = true; });
  bool staged = true;
  // download_update runs inside the loop as a posted task, then quits it so run returns.
  loop.post([&] {
    staged = win::download_update(offer, install_, staged_, hooks);
    loop.quit();
  });
  loop.run();
  EXPECT_FALSE(staged);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(dialogs.logged("[update] not staged: cancelled\n"));
  EXPECT_TRUE(dialogs.asked().empty());
  // A cancel shows no dialog and leaves no staged folder.
  EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(UpdateStaging, AutomationDownloadsNothing) {
  // The child run takes this branch: with automation set, download_update must refuse even an
  // offer with no base_url.
  if (test::in_child()) {
    win::UpdateInfo offer;
    offer.app_version = "0.1.34";
    EXPECT_FALSE(win::download_update(offer, install_, staged_));
    return;
  }
  const test::ChildResult child =
      test::run_self({"--gtest_filter=UpdateStaging.AutomationDownloadsNothing"}, {{"PIMLET_AUTOMATION", "1"}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("[update] automation: 0.1.34 not downloaded\n"), std::string::npos) << child.output;
}

TEST(UpdateStagingHelpers, PathsAndDigests) {
  // Backslashes become slashes and letters are lower-cased.
  EXPECT_EQ(normalise_manifest_path("Lib\\Sub/FILE.so"), "lib/sub/file.so");
  // A file that cannot be read yields an empty digest.
  EXPECT_EQ(sha256_file("/nonexistent/file"), "");
  const fs::path file = fs::temp_directory_path() / ("pimlet-sha-" + std::to_string(::getpid()));
  write_file(file, "abc");
  // The lower-case hex SHA-256 of "abc".
  EXPECT_EQ(sha256_file(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(file);
}

}  // namespace
}  // namespace pimlet
