/*
 * Tests open_file_job and FileOpener against a temporary web root holding a regular file, a nested
 * file, an empty file, a folder and four symbolic links. A page job is named relative to the root
 * and opens only when it resolves to a regular file inside that root. A picture job is opened at
 * the path it gives, wherever that is, but still only as a regular file. Every result echoes the
 * job's peer id and picture flag. FileOpener takes jobs through submit, calls its wake callback as
 * results finish, and take_finished hands them over in submission order.
 */
#include "transport/file_opener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/transport/transport_rig.h"

namespace pimlet::win {
namespace {

// Builds the exact response head the tests expect, so header order and spelling matter: a 9-byte
// text/html page under no-store yields "Content-Length: 9" after the two fixed headers.
std::string head(std::string_view cache, std::string_view type, std::size_t size) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: " + std::string(cache) +
         "\r\nX-Content-Type-Options: nosniff\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

class OpenFileJob : public testing::Test {
 protected:
  OpenFileJob() {
    root.write("index.html", "<p>hi</p>");
    root.write("sub/page.js", "x");
    root.write("empty.md", "");
    outside.write("secret.txt", "secret");
    // out.html and outdir lead outside the root, in.html leads back inside it, and device.js
    // resolves to a character device rather than a regular file.
    std::filesystem::create_symlink(outside.path() / "secret.txt", root.path() / "out.html");
    std::filesystem::create_symlink(outside.path(), root.path() / "outdir");
    std::filesystem::create_symlink(root.path() / "index.html", root.path() / "in.html");
    std::filesystem::create_symlink("/dev/null", root.path() / "device.js");
    // The jobs are always given the canonical form of the root.
    web_root = std::filesystem::canonical(root.path());
  }
  test::TempDir root;
  test::TempDir outside;
  std::filesystem::path web_root;
};

TEST_F(OpenFileJob, PageFilesStayInsideTheRoot) {
  const struct {
    const char* path;
    bool ok;
    std::size_t size;
    const char* type;
  } cases[] = {
      {"index.html", true, 9, "text/html"},
      {"sub/page.js", true, 1, "text/javascript"},
      {"empty.md", true, 0, "text/markdown"},
      {"in.html", true, 9, "text/html"},  // a link that stays inside
      {"out.html", false, 0, ""},         // a link that leads out
      {"outdir/secret.txt", false, 0, ""},
      {"../secret.txt", false, 0, ""},
      {"sub", false, 0, ""},  // a folder is not a regular file
      {"", false, 0, ""},     // the root itself
      {"device.js", false, 0, ""},
      {"missing.html", false, 0, ""},
  };
  for (const auto& c : cases) {
    // The fields are peer id 7, not a picture, and no content type, since a page's type comes from
    // its extension.
    const auto result = open_file_job(web_root, FileJob{7, c.path, false, ""});
    EXPECT_EQ(result.peer_id, 7u);
    EXPECT_FALSE(result.picture);
    EXPECT_EQ(result.ok, c.ok) << c.path;
    // The file is open exactly when ok is true, so a refused job holds no open file.
    EXPECT_EQ(result.file.is_open(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(result.file.size(), c.size) << c.path;
      // Page files always get no-store, with the type taken from the extension: .html, .js and .md
      // map to text/html, text/javascript and text/markdown.
      EXPECT_EQ(result.head, head("no-store", c.type, c.size)) << c.path;
    }
  }
  const auto index = open_file_job(web_root, FileJob{1, "index.html", false, ""});
  std::string bytes(index.file.size(), '\0');
  // read_at returns the count of bytes read from the given offset, here all 9 from offset 0.
  EXPECT_EQ(index.file.read_at(bytes.data(), bytes.size(), 0), 9);
  EXPECT_EQ(bytes, "<p>hi</p>");
}

TEST_F(OpenFileJob, PicturesAreOpenedAsGivenButOnlyAsRegularFiles) {
  // A path well outside the root is accepted for a picture; the type comes from the job, and the
  // cache policy is private for 86400 seconds.
  const auto picture = open_file_job(web_root, FileJob{3, outside.path() / "secret.txt", true, "image/png"});
  EXPECT_TRUE(picture.ok);
  EXPECT_TRUE(picture.picture);
  EXPECT_EQ(picture.head, head("private, max-age=86400", "image/png", 6));

  // A device, a folder and a missing file are each refused, and the picture flag is echoed even on
  // refusal.
  for (const auto& path : {std::filesystem::path("/dev/null"), outside.path(), outside.path() / "none.png"}) {
    const auto refused = open_file_job(web_root, FileJob{3, path, true, "image/png"});
    EXPECT_FALSE(refused.ok) << path;
    EXPECT_TRUE(refused.picture);
  }
}

TEST_F(OpenFileJob, OpenerThreadFinishesJobsInOrderAndWakes) {
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  FileOpener opener(web_root, [&] {
    std::lock_guard lock(mutex);
    ++wakes;
    woken.notify_all();
  });
  std::vector<FileResult> results;
  // With nothing submitted there is nothing finished yet, and the call reports this by returning
  // false.
  EXPECT_FALSE(opener.take_finished(results));
  opener.submit(FileJob{1, "index.html", false, ""});
  opener.submit(FileJob{2, "missing.html", false, ""});
  opener.submit(FileJob{3, "sub/page.js", false, ""});
  // One wake may cover several finished jobs, so the test waits for any wake, clears the count,
  // drains, and repeats until all three results have been added to the vector.
  while (results.size() < 3) {
    {
      std::unique_lock lock(mutex);
      // The predicate also covers a wake that came before this thread started waiting.
      woken.wait(lock, [&] { return wakes > 0; });
      wakes = 0;
    }
    opener.take_finished(results);
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].peer_id, 1u);
  EXPECT_TRUE(results[0].ok);
  // The missing file fails yet keeps its place between the two successes.
  EXPECT_EQ(results[1].peer_id, 2u);
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[2].peer_id, 3u);
  EXPECT_TRUE(results[2].ok);
}

TEST_F(OpenFileJob, OpenerStopsWithJobsPending) {
  // Destroying the opener right after submitting must neither hang nor leak.
  FileOpener opener(web_root, [] {});
  // Twenty jobs are queued and the opener is destroyed at once at the end of the scope.
  for (std::uint64_t i = 0; i < 20; ++i) opener.submit(FileJob{i, "index.html", false, ""});
}

}  // namespace
}  // namespace pimlet::win
