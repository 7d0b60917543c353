/*
 * Drives ModelInstaller::Impl's download_file and fetch_manifest against a local DownloadServer
 * that serves a temporary folder and applies a Fault rule per path. Each test then checks the
 * bytes on disk, the Range headers the server saw, the incremental hash and the log lines. SetUp
 * builds a folder per process and per test with served and local halves, points base_url at the
 * server, and shortens the retry and timeout timings so failing cases end quickly. The fixture's
 * hasher_ and buffers_ go into every download, so after a hashed download hasher_.finish_hex() is
 * the digest of the whole file. Later tests cover a full disk through a child process, redirects,
 * URL forms, path encoding, cancellation, and the ModelInstaller handle with its mailbox.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "install/installer/file_hashing.h"
#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/model_installer.h"
#include "install/installer/sha256.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/download_server.h"
#include "tests/support/hostile_local.h"
#include "tests/support/subprocess.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;
using Fault = DownloadServer::Fault;

// Deterministic bytes of the given size; the same seed gives the same bytes, which lets a local
// prefix match the served file in the resume cases.
std::string pattern(std::size_t size, unsigned seed = 7) { return test::patterned_bytes(size, seed); }

// Hex SHA-256 of a whole buffer in one pass, the reference that the installer's incremental
// hasher_ is compared against.
std::string digest_of(std::string_view bytes) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish_hex();
}

// Parent folders are created first because served and local paths may hold subfolders such as
// real/file.bin; trunc makes a rewrite replace a longer old file.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes; for a missing file the stream fails and the result is an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A served folder, a local folder and an installer state that logs into a list.
class InstallerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep separate runs and separate tests apart, and remove_all
    // clears whatever an earlier interrupted run left behind.
    root_ = fs::temp_directory_path() / ("pimlet-download-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "served");
    fs::create_directories(root_ / "local");
    server_ = std::make_unique<DownloadServer>(root_ / "served");
    impl_ = std::make_shared<ModelInstaller::Impl>();
    impl_->base_url = server_->base_url();
    // A 10 ms pause and a one-second file timeout keep the three-attempt failure cases short.
    impl_->timings.retry_pause_seconds = 0.01;
    impl_->timings.file_timeout_ms = 1000;
    impl_->timings.manifest_guard_seconds = 5;
    // Appends take log_lock_, the same lock logged() copies under, so a sink call from another
    // thread cannot race a read.
    impl_->log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(log_lock_);
      log_.push_back(line);
    };
  }
  void TearDown() override {
    // The server is stopped before the folder it serves is removed.
    server_.reset();
    fs::remove_all(root_);
  }

  // Publishes patterned bytes under served/ and returns them, so a test can compare the download
  // against exactly what was served.
  std::string serve(const std::string& path, std::size_t size, unsigned seed = 7) {
    std::string bytes = pattern(size, seed);
    write_file(root_ / "served" / path, bytes);
    return bytes;
  }
  fs::path local(const std::string& path) { return root_ / "local" / path; }

  // Downloads into the local folder with the fixture's shared hasher_ and buffers_; every call
  // here passes 0 as the fourth argument.
  ModelInstaller::Impl::Download download(const std::string& path, std::uint64_t size, std::string& error) {
    return impl_->download_file(path, local(path), size, 0, error, hasher_, buffers_);
  }
  // The Range header of each logged request, in order; an empty string is a request without a
  // range, that is, for the whole file.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) out.push_back(request.range);
    return out;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> hold(log_lock_);
    return log_;
  }

  fs::path root_;
  std::unique_ptr<DownloadServer> server_;
  std::shared_ptr<ModelInstaller::Impl> impl_;
  Sha256 hasher_;
  ReadBuffers buffers_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
};

TEST_F(InstallerDownload, ResumesFromWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::size_t size;
    // A prefix of the served bytes left locally; hashed tells whether the download fed the hasher,
    // and reread counts how many bytes of an existing prefix were read back into the hash.
    long on_disk;  // -1: no file; larger than size: a longer file
    Fault fault;
    std::vector<std::string> ranges;
    bool hashed;
    std::uint64_t reread;
  };
  // partial asks only for the rest and rereads its 1234567 bytes. complete sends nothing and
  // hashes nothing. longer starts over without a range. ignored-range gets the whole body for a
  // ranged request and retries without a range, after rereading 1000 bytes. cut-once resumes at
  // the 700000 bytes it already holds.
  const Case cases[] = {
      {"empty", 0, -1, Fault::none, {}, true, 0},
      {"complete", 3000000, 3000000, Fault::none, {}, false, 0},
      {"partial", 3000000, 1234567, Fault::none, {"bytes=1234567-"}, true, 1234567},
      {"longer", 3000000, 3000100, Fault::none, {""}, true, 0},
      {"ignored-range", 3000000, 1000, Fault::ignore_range, {"bytes=1000-", ""}, true, 1000},
      {"cut-once", 3000000, -1, Fault::close_after, {"", "bytes=700000-"}, true, 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = serve(c.name, c.size);
    if (c.on_disk >= 0) {
      // Makes max(on_disk, size) patterned bytes with the served seed and cuts them to on_disk, so
      // partial gets the first 1234567 served bytes and longer keeps all 3000100.
      std::string disk = pattern(static_cast<std::size_t>(std::max<long>(c.on_disk, c.size)), 7);
      disk.resize(static_cast<std::size_t>(c.on_disk), 'z');
      write_file(local(c.name), disk);
    }
    // Per the cut-once row, the first response stops after 700000 bytes and the retry asks for
    // bytes=700000-.
    if (c.fault == Fault::close_after) server_->set_fault(c.name, {Fault::close_after, 700000, 0, 1});
    if (c.fault == Fault::ignore_range) server_->set_fault(c.name, {Fault::ignore_range});
    // The fixture is shared by the whole loop, so the request log and reread_bytes are reset to
    // count this case alone.
    server_->clear_log();
    impl_->reread_bytes = 0;
    std::string error;
    const auto result = download(c.name, c.size, error);
    EXPECT_TRUE(result.ok) << c.name << ": " << error;
    EXPECT_EQ(result.hashed, c.hashed) << c.name;
    EXPECT_EQ(ranges(), c.ranges) << c.name;
    EXPECT_EQ(impl_->reread_bytes, c.reread) << c.name;
    EXPECT_TRUE(fs::exists(local(c.name))) << c.name;
    EXPECT_EQ(read_file(local(c.name)) == bytes, true) << c.name;
    // finish_hex means something only when this download fed the hasher; complete kept the file as
    // it was and fed nothing.
    if (c.hashed) {
      EXPECT_EQ(hasher_.finish_hex(), digest_of(bytes)) << c.name;
    }
    // Neither a resume nor one cut connection should write a log line.
    EXPECT_TRUE(logged().empty()) << c.name;
  }
}

TEST_F(InstallerDownload, FailuresAfterThreeAttempts) {
  struct Case {
    const char* path;
    DownloadServer::FaultRule fault;
    const char* error;
    int log_lines;
    const char* first_line;
  };
  // Each case must reach the server exactly three times. Statuses 404, 416 and 500 all give the
  // same user message and one log line per attempt. A stall logs http 200 with error 28. A body
  // cut after 1000 bytes ends as a short download with no log lines.
  const Case cases[] = {
      {"gone.bin",
       {Fault::status, 0, 404},
       "The download server did not answer for gone.bin.",
       3,
       "[install] attempt 1 failed for gone.bin (http 404, error 0)\n"},
      {"range.bin",
       {Fault::status, 0, 416},
       "The download server did not answer for range.bin.",
       3,
       "[install] attempt 1 failed for range.bin (http 416, error 0)\n"},
      {"broken.bin",
       {Fault::status, 0, 500},
       "The download server did not answer for broken.bin.",
       3,
       "[install] attempt 1 failed for broken.bin (http 500, error 0)\n"},
      {"short.bin", {Fault::close_after, 1000}, "short download for short.bin", 0, nullptr},
      {"stall.bin",
       {Fault::stall, 1000},
       "Your PC lost its connection during the download.",
       3,
       "[install] attempt 1 failed for stall.bin (http 200, error 28)\n"},
  };
  for (const Case& c : cases) {
    serve(c.path, 100000);
    server_->set_fault(c.path, c.fault);
    server_->clear_log();
    {
      // The log is cleared under the lock so each case counts only its own lines.
      std::lock_guard<std::mutex> hold(log_lock_);
      log_.clear();
    }
    std::string error;
    EXPECT_FALSE(download(c.path, 100000, error).ok) << c.path;
    EXPECT_EQ(error, c.error);
    // Three requests per path, whatever the failure, is the retry limit.
    EXPECT_EQ(server_->count(c.path), 3u) << c.path;
    ASSERT_EQ(logged().size(), static_cast<std::size_t>(c.log_lines)) << c.path;
    if (c.first_line != nullptr) {
      EXPECT_EQ(logged()[0], c.first_line);
    }
  }

  // Nothing is expected to listen on port 1 here, so the request cannot connect; that is reported
  // with the connection message, not the server one.
  impl_->base_url = "http://127.0.0.1:1/";
  std::string error;
  EXPECT_FALSE(download("x.bin", 10, error).ok);
  EXPECT_EQ(error, "Your PC lost its connection during the download.");
}

TEST_F(InstallerDownload, HostileBodies) {
  // A body of the right size but the wrong bytes is caught by its digest.
  const std::string bytes = serve("wrong.bin", 200000);
  // wrong_body sends the right length with other content, so download_file succeeds and only
  // verify_file against the served digest gives kReadFailed.
  server_->set_fault("wrong.bin", {Fault::wrong_body});
  std::string error;
  auto result = download("wrong.bin", bytes.size(), error);
  ASSERT_TRUE(result.ok);
  RereadStats stats;
  // verify_file takes a cancel flag; false lets it run to the end.
  std::atomic<bool> no_cancel{false};
  EXPECT_EQ(verify_file(result.hashed, local("wrong.bin"), digest_of(bytes), hasher_, buffers_, no_cancel, stats),
            kReadFailed);

  // A body that never ends fills the file and no more.
  const std::string endless = serve("endless.bin", 300000);
  // endless keeps sending past the file size; the file and its hash still hold exactly the first
  // 300000 bytes, and one failed attempt is logged.
  server_->set_fault("endless.bin", {Fault::endless});
  result = download("endless.bin", endless.size(), error);
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.hashed);
  EXPECT_EQ(read_file(local("endless.bin")), endless);
  EXPECT_EQ(hasher_.finish_hex(), digest_of(endless));
  ASSERT_EQ(logged().size(), 1u);
  // rfind from position 0 checks only that the line starts with this text.
  EXPECT_EQ(logged()[0].rfind("[install] attempt 1 failed for endless.bin (http 200, error 0)", 0), 0u);
}

TEST_F(InstallerDownload, FullDisk) {
  // The child writes onto a 1 MiB tmpfs of its own: the disk fills up, and that is said after one
  // attempt, since another could only fail the same way.
  serve("big.bin", 3 << 20);
  // Reruns this test binary filtered to FullDiskChild, passing the server address and a disk
  // folder through the environment; the child's output tells whether it could mount the tmpfs.
  const test::ChildResult child = test::run_self(
      {"--gtest_filter=InstallerDownload.FullDiskChild"},
      {{"PIMLET_TEST_DOWNLOAD_BASE", server_->base_url()}, {"PIMLET_TEST_DOWNLOAD_DISK", (root_ / "disk").string()}});
  if (child.output.find("no tmpfs here") != std::string::npos) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  // A single request for big.bin shows no retry was made once the disk was full.
  EXPECT_EQ(server_->count("big.bin"), 1u);
}

TEST_F(InstallerDownload, FullDiskChild) {
  // FullDisk runs this test in a child; when it runs as part of a normal suite it skips at once.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of InstallerDownload.FullDisk";
  const fs::path disk = std::getenv("PIMLET_TEST_DOWNLOAD_DISK");
  fs::create_directories(disk);
  // A mount namespace of its own: the tmpfs goes with this process.
  if (!test::mount_small_tmpfs(disk, 1 << 20)) GTEST_SKIP() << "no tmpfs here";
  impl_->base_url = std::getenv("PIMLET_TEST_DOWNLOAD_BASE");
  impl_->total_bytes = 3 << 20;
  std::string error;
  // 3 << 20 is 3 MiB, three times the 1 MiB tmpfs, so the write cannot fit.
  const auto result = impl_->download_file("big.bin", disk / "big.bin", 3 << 20, 0, error, hasher_, buffers_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(error, "Pimlet needs 0.3 GB of free space and this disk has 0.0 GB. Free some room and open Pimlet again.");
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "[install] attempt 1 failed for big.bin (http 200, error 28)\n");
}

TEST_F(InstallerDownload, Redirects) {
  const std::string bytes = serve("real/file.bin", 300000);
  const std::string local_url = server_->base_url() + "real/file.bin";
  struct Case {
    const char* name;
    std::string location;
    int times;
    bool ok;
    std::string error;
    std::size_t requests;  // of the redirecting path
  };
  const Case cases[] = {
      {"moved", local_url, -1, true, "", 1},
      {"moved-by-name", "http://localhost:" + std::to_string(server_->port()) + "/real/file.bin", -1, true, "", 1},
      // Plain http to another host: the list's files never come from there.
      {"insecure", "http://example.invalid/file.bin", -1, false,
       "Downloads must use an https address; refusing http://example.invalid/file.bin", 1},
      // A loop ends at the cap of ten redirects, on each of the three attempts.
      {"loop", server_->base_url() + "loop", -1, false, "The download server did not answer for loop.", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third field, the status, is 0 here; the resume case below passes 307 explicitly.
    server_->set_fault(c.name, {Fault::redirect, 0, 0, c.times, c.location});
    server_->clear_log();
    std::string error;
    const auto result = download(c.name, bytes.size(), error);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(server_->count(c.name), c.requests);
    // Only a followed redirect leaves a file to check, holding the bytes of real/file.bin.
    if (c.ok) {
      EXPECT_TRUE(result.hashed);
      EXPECT_EQ(hasher_.finish_hex(), digest_of(bytes));
      EXPECT_EQ(read_file(local(c.name)), bytes);
    }
  }

  // A resume carries its range to where the redirect points.
  write_file(local("resumed"), bytes.substr(0, 1000));
  // With 1000 bytes already on disk, both the redirecting request and the followed one must carry
  // bytes=1000-, and the file must end complete.
  server_->set_fault("resumed", {Fault::redirect, 0, 307, -1, local_url});
  server_->clear_log();
  std::string error;
  EXPECT_TRUE(download("resumed", bytes.size(), error).ok) << error;
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
  EXPECT_EQ(read_file(local("resumed")), bytes);

  // The list follows the same rule: a redirect to plain http elsewhere is no list.
  server_->set_fault("manifest.json", {Fault::redirect, 0, 0, -1, "http://example.invalid/manifest.json"});
  std::string text;
  // fetch_manifest returns no error string, so the refusal is checked through the last log line.
  EXPECT_FALSE(impl_->fetch_manifest(text));
  EXPECT_EQ(logged().back(),
            "[install] Downloads must use an https address; refusing http://example.invalid/manifest.json\n");
}

TEST_F(InstallerDownload, SaferForms) {
  // Only https, except a server on this machine.
  for (const char* base : {"http://example.invalid/", "ftp://127.0.0.1/", "http://LOCALHOST:1/", "file:///tmp/"}) {
    // Each base is refused before any request. Note that http to LOCALHOST in upper case counts as
    // another host, while lowercase localhost is accepted in LoopbackHostsBypassTheProxy. The
    // message repeats the base followed by the path.
    impl_->base_url = base;
    std::string error;
    EXPECT_FALSE(download("x.bin", 10, error).ok) << base;
    EXPECT_EQ(error, std::string("Downloads must use an https address; refusing ") + base + "x.bin");
    std::string text;
    EXPECT_FALSE(impl_->fetch_manifest(text)) << base;
  }
  impl_->base_url = server_->base_url();

  // A file linked elsewhere is never written through: a partial one starts again, a complete one is kept.
  const std::string bytes = serve("linked.bin", 50000);
  // outside shares its file with the local path through a hard link, standing for a file already
  // installed elsewhere.
  const fs::path outside = root_ / "installed.bin";
  write_file(outside, bytes.substr(0, 20000));
  fs::create_hard_link(outside, local("linked.bin"));
  std::string error;
  server_->clear_log();
  // A hard-linked 20000-byte partial is not resumed. The request carries no range, outside keeps
  // its 20000 bytes, and the local path ends as a separate complete file.
  auto result = download("linked.bin", bytes.size(), error);
  EXPECT_TRUE(result.ok && result.hashed);
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  EXPECT_EQ(read_file(outside), bytes.substr(0, 20000));
  EXPECT_EQ(read_file(local("linked.bin")), bytes);
  fs::remove(local("linked.bin"));
  write_file(outside, bytes);
  fs::create_hard_link(outside, local("linked.bin"));
  server_->clear_log();
  // A complete hard-linked file is kept as it is: no request is made and the link count stays at
  // two.
  EXPECT_TRUE(download("linked.bin", bytes.size(), error).ok);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(fs::hard_link_count(outside), 2u);

  // A symbolic link or a FIFO where the file should be is not written through and does not hang.
  serve("link.bin", 100);
  const fs::path target = root_ / "target.txt";
  write_file(target, "mine");
  // The symlink points at target.txt; the download must fail with cannot write and leave mine
  // untouched.
  fs::create_symlink(target, local("link.bin"));
  EXPECT_FALSE(download("link.bin", 100, error).ok);
  EXPECT_EQ(error, "cannot write link.bin");
  EXPECT_EQ(read_file(target), "mine");
  serve("fifo.bin", 100);
  // Opening a FIFO for writing can block until a reader appears; the call must return with the
  // same cannot write error instead.
  ASSERT_TRUE(test::make_fifo(local("fifo.bin")));
  EXPECT_FALSE(download("fifo.bin", 100, error).ok);
  EXPECT_EQ(error, "cannot write fifo.bin");
}

TEST_F(InstallerDownload, PathsAreEncoded) {
  // Letters, digits, - . _ ~ and slashes pass through. Space, %, ?, #, & and + become uppercase
  // %XX, as do non-ASCII bytes one byte at a time; for example, % becomes %25.
  const std::pair<const char*, const char*> cases[] = {
      {"a b/\xc3\xa9.bin", "a%20b/%C3%A9.bin"},
      {"asr/decoder-mlx-a8.gguf", "asr/decoder-mlx-a8.gguf"},
      {"x~y_z.1", "x~y_z.1"},
      {"100%?#&+", "100%25%3F%23%26%2B"},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(percent_encode_path(path), encoded);
  const std::string bytes = serve("a b/\xc3\xa9.bin", 10);
  std::string error;
  EXPECT_TRUE(download("a b/\xc3\xa9.bin", 10, error).ok);
  ASSERT_EQ(server_->requests().size(), 1u);
  // The request target is the encoded path after a leading slash, so download_file encodes the
  // path before it builds the URL.
  EXPECT_EQ(server_->requests()[0].target, "/a%20b/%C3%A9.bin");
}

TEST_F(InstallerDownload, Manifest) {
  // 67108864 bytes is 64 MiB and is accepted; the e4b list is one byte longer and is refused with
  // text left empty, which makes 64 MiB the largest accepted list.
  write_file(root_ / "served" / "manifest.json", std::string(67108864, ' '));
  write_file(root_ / "served" / "manifest-e4b.json", std::string(67108865, ' '));
  // 64 MiB through the loopback server can take longer than the fixture's short guard on a loaded
  // machine under a sanitizer; the guard itself is tested below.
  impl_->timings.manifest_guard_seconds = 120;
  std::string text;
  EXPECT_TRUE(impl_->fetch_manifest(text));
  EXPECT_EQ(text.size(), 67108864u);
  // The e4b profile switches the fetch to manifest-e4b.json.
  impl_->profile = MacModel::e4b;
  EXPECT_FALSE(impl_->fetch_manifest(text));
  EXPECT_TRUE(text.empty());

  // A manifest that never finishes ends at the guard, a missing one at once.
  impl_->profile = MacModel::gemma12b;
  server_->set_fault("manifest.json", {Fault::stall, 10});
  impl_->timings.manifest_guard_seconds = 0.3;
  // A 0.3 s guard against a 30 s transfer timeout means the 20 s bound below can only hold if the
  // guard ends the stalled fetch.
  impl_->timings.manifest_timeout_ms = 30000;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(impl_->fetch_manifest(text));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  server_->set_fault("manifest.json", {Fault::status, 0, 404});
  EXPECT_FALSE(impl_->fetch_manifest(text));
  // A list cut short is a failed fetch, not a list to read.
  server_->set_fault("manifest.json", {Fault::close_after, 1000});
  EXPECT_FALSE(impl_->fetch_manifest(text));
  EXPECT_TRUE(text.empty());

  // A cancel before the fetch fails it without a request.
  server_->set_fault("manifest.json", {});
  server_->clear_log();
  impl_->cancelled = true;
  EXPECT_FALSE(impl_->fetch_manifest(text));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallerDownload, LoopbackHostsBypassTheProxy) {
  // The server doubles as the proxy: a proxied request arrives as a CONNECT.
  serve("p.bin", 10);
  ::setenv("https_proxy", server_->base_url().c_str(), 1);
  ::setenv("http_proxy", server_->base_url().c_str(), 1);
  std::string error;
  // Lowercase localhost over http reaches the server directly as a GET, despite both proxy
  // variables.
  impl_->base_url = "http://localhost:" + std::to_string(server_->port()) + "/";
  EXPECT_TRUE(download("p.bin", 10, error).ok) << error;
  // https to LOCALHOST goes through the proxy, so the server sees a CONNECT naming the uppercase
  // host, and the download fails.
  impl_->base_url = "https://LOCALHOST:" + std::to_string(server_->port()) + "/";
  fs::remove(local("p.bin"));
  EXPECT_FALSE(download("p.bin", 10, error).ok);
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  const auto requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "CONNECT");
  EXPECT_EQ(requests[1].target, "LOCALHOST:" + std::to_string(server_->port()));
}

TEST_F(InstallerDownload, CancelEndsARetryPause) {
  server_->set_fault("gone.bin", {Fault::status, 0, 404});
  // A 60 s pause would outlast the 30 s bound below unless the cancel cuts it short.
  impl_->timings.retry_pause_seconds = 60;
  std::thread canceller([this] {
    while (server_->count("gone.bin") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    impl_->cancelled = true;
    impl_->cancel_event.set();
    impl_->abort_request();
  });
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(download("gone.bin", 10, error).ok);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Only the first attempt reached the server.
  EXPECT_EQ(server_->count("gone.bin"), 1u);
}

TEST_F(InstallerDownload, CancelAndGuardRaceAStalledTransfer) {
  // The guard and a cancel end the same stalled fetch at about the same moment.
  write_file(root_ / "served" / "manifest.json", "{}");
  server_->set_fault("manifest.json", {Fault::stall, 1});
  impl_->timings.manifest_guard_seconds = 0.05;
  std::thread canceller([this] {
    while (server_->count("manifest.json") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cancels 40 ms after the request arrives, close to the 50 ms guard, so cancel and guard land
    // at about the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    impl_->cancelled = true;
    impl_->cancel_event.set();
    impl_->abort_request();
  });
  std::string text;
  EXPECT_FALSE(impl_->fetch_manifest(text));
  canceller.join();
  std::string error;
  // cancelled is still set, so a later download fails without a request and the server count for
  // manifest.json stays at one.
  EXPECT_FALSE(download("manifest.json", 2, error).ok);
  EXPECT_EQ(server_->count("manifest.json"), 1u);
}

// The handle: the worker, the sinks and the mailbox.
void dispatch_until(InstallerMailbox& mailbox, const std::function<bool()>& done, int rounds = 2000) {
  // Each round waits up to 10 ms on the mailbox's wake descriptor and then runs queued posts, so
  // 2000 rounds bound the wait near 20 s even if done never turns true.
  for (int i = 0; i < rounds && !done(); ++i) {
    pollfd item{mailbox.wake_fd(), POLLIN, 0};
    ::poll(&item, 1, 10);
    mailbox.dispatch();
  }
}

TEST_F(InstallerDownload, HandleFinishesOnceAndTearsDownCleanly) {
  for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/x", "https://h/x/"}, {"https://h/x/", "https://h/x/"}, {"", ""}}) {
    ModelInstaller installer(given, "/t", MacModel::gemma12b, "");
    EXPECT_EQ(installer.impl().base_url, stored);
  }

  int finishes = 0;
  std::string message;
  {
    ModelInstaller installer(server_->base_url(), (root_ / "target").string(), MacModel::gemma12b, "");
    std::vector<std::string> left{"a", "b"};
    // set_left_out empties the caller's vector. Before start the list is taken; after start it is
    // still emptied, but impl keeps a and b, as checked below.
    installer.set_left_out(left);
    EXPECT_TRUE(left.empty());
    ASSERT_TRUE(installer.start({}, [&](bool success, const std::string& text) {
      EXPECT_FALSE(success);
      ++finishes;
      message = text;
    }));
    std::vector<std::string> late{"c"};
    installer.set_left_out(late);
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(installer.impl().left_out, (std::vector<std::string>{"a", "b"}));
    // A second start on the same installer is refused.
    EXPECT_FALSE(installer.start({}, {}));
    auto mailbox = installer.mailbox();
    // Nothing is served, so the worker's fetch fails and the finish sink receives the message
    // checked below.
    dispatch_until(*mailbox, [&] { return finishes > 0; });
    installer.impl().finished = false;  // a second finish must still reach the sink only once
    installer.impl().finish(false, "again");
    dispatch_until(
        *mailbox, [] { return false; }, 20);
  }
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(message, "Could not reach the download. Check your connection and try again.");

  // Torn down with posts still queued: none of them runs afterwards.
  std::shared_ptr<InstallerMailbox> mailbox;
  int progress = 0;
  {
    // The installer is destroyed while its mailbox holds a post. The shared mailbox outlives it,
    // and dispatching afterwards must run neither sink, so finishes stays at 1 from above and
    // progress at 0.
    ModelInstaller installer(server_->base_url(), (root_ / "target").string(), MacModel::gemma12b, "");
    ASSERT_TRUE(installer.start([&](const ModelInstallProgress&) { ++progress; },
                                [&](bool, const std::string&) { ++finishes; }));
    mailbox = installer.mailbox();
    pollfd item{mailbox->wake_fd(), POLLIN, 0};
    // Blocks until the worker has queued something, which guarantees a post is pending at
    // teardown.
    ASSERT_EQ(::poll(&item, 1, 20000), 1);
  }
  mailbox->dispatch();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(progress, 0);

  // A report without a sink still spaces the next ones.
  ModelInstaller::Impl impl;
  impl.report("x");
  EXPECT_GT(impl.last_report_at, 0);
}

}  // namespace
}  // namespace pimlet
