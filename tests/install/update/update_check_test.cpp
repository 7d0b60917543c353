/*
 * Tests the update check. update_check_thread receives UpdateCheckArgs holding a feed base, a post
 * callback and a log sink. It fetches manifest.json and manifest.json.sig, verifies the signature
 * with the base64 P-256 key in PIMLET_UPDATE_KEY, reads the manifest, and posts one
 * UpdateCheckResult carrying either an offer or an error text. The UpdateCheck fixture serves a
 * per-test temp folder from a loopback DownloadServer and signs with a P256Signer whose public
 * blob is the key. publish places files in that folder, and check runs the thread and gathers what
 * a FakeUpdateWindow received. Separate tests cover version comparison and the limits of
 * fetch_update_file.
 */
#include "install/update/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/p256_key.h"
#include "tests/support/download_server.h"
#include "tests/support/fake_update_window.h"
#include "tests/support/p256_signer.h"
#include "transport/base64.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;

class ScopedEnv {
 public:
  // Takes an optional value: nullopt unsets the variable for the object's lifetime, and the
  // destructor restores whatever was there before.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The file is truncated and written as binary, so bytes such as a trailing "\r\n" reach the server
// exactly.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(UpdateVersions, NewerThanTheProgram) {
  struct Case {
    const char* version;
    const char* build;
    bool newer;
  };
  // Each case gives an offered version text, an offered build text and whether it should count as
  // newer. Per these cases, a version with no digits or an empty build is not newer, and "build
  // 34" is read for its digits.
  const Case cases[] = {{"0.1.34", "34", true},   {"0.2", "33", false},     {"0.1.33", "34", false},
                        {"0.1.33.1", "34", true}, {"0.0.1", "35", true},    {"0.1.34", "", false},
                        {"beta", "99", false},    {"v0.1.33-rc2", "34", true}, {"1", "build 34", true}};
  for (const Case& c : cases) EXPECT_EQ(is_newer_update(c.version, c.build), c.newer) << c.version << "/" << c.build;

  // version_numbers takes each run of digits in order and skips everything else: "a1.22b333" gives
  // 1, 22, 333.
  EXPECT_EQ(version_numbers("a1.22b333"), (std::vector<std::uint64_t>{1, 22, 333}));
  // Thirty nines yield one value of thirteen nines rather than an overflowed 64-bit number.
  EXPECT_EQ(version_numbers(std::string(30, '9')), (std::vector<std::uint64_t>{9999999999999ull}));
  EXPECT_TRUE(version_numbers("no digits").empty());
}

// A signed feed on the loopback server and a key the test made.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the test name to the process id keeps each test in its own folder.
    root_ = fs::temp_directory_path() / ("pimlet-update-check-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_ = std::make_unique<DownloadServer>(root_);
    // The key is the signer's public blob in base64, the form PIMLET_UPDATE_KEY is set to.
    key_ = win::base64(signer_.public_blob());
  }
  void TearDown() override {
    // The server is stopped before the folder it serves is deleted.
    server_.reset();
    fs::remove_all(root_);
  }

  // Publishes the manifest with its signature (none when sign is false).
  void publish(const std::string& manifest, bool sign = true, const std::string& suffix = "") {
    write_file(root_ / "manifest.json", manifest);
    if (sign) {
      // suffix is appended after the base64 text, which lets a case add a trailing line break.
      write_file(root_ / "manifest.json.sig", signer_.base64_signature(manifest) + suffix);
    } else {
      // With no signature file the check must report an unsigned update, not an unverified one.
      fs::remove(root_ / "manifest.json.sig");
    }
  }

  // posts counts results handed to the window, result is the one it accepted, and log holds every
  // line the check wrote.
  struct Checked {
    int posts = 0;
    std::unique_ptr<win::UpdateCheckResult> result;
    std::vector<std::string> log;
  };
  Checked check(const std::optional<std::string>& key, std::string base = "") {
    // The key is set only while this check runs; nullopt removes it.
    ScopedEnv env("PIMLET_UPDATE_KEY", key);
    Checked checked;
    test::FakeUpdateWindow window;
    auto args = std::make_unique<win::UpdateCheckArgs>();
    // An empty base means the server's own address.
    args->feed_base = base.empty() ? server_->base_url() : base;
    args->post = window.poster();
    args->log = [&checked](const std::string& line) { checked.log.push_back(line); };
    // On its own thread, as the window starts it.
    std::thread(win::update_check_thread, std::move(args)).join();
    // The thread was joined above, so these counts are final.
    checked.posts = window.posts();
    checked.result = window.take();
    return checked;
  }

  static std::string manifest(const std::string& extra) {
    // appVersion 0.1.34 with build 35; extra goes before the closing brace and must begin with a
    // comma.
    return R"({"files":[],"appVersion":"0.1.34","appBuild":"35","notes":"n")" + extra + "}";
  }

  fs::path root_;
  std::unique_ptr<DownloadServer> server_;
  test::P256Signer signer_;
  std::string key_;
};

TEST_F(UpdateCheck, SignedOffer) {
  const std::string text = manifest(R"(,"totalBytes":123)");
  publish(text);
  Checked checked = check(key_);
  ASSERT_EQ(checked.posts, 1);
  EXPECT_EQ(checked.result->error, "");
  ASSERT_TRUE(checked.result->offer.has_value());
  const win::UpdateInfo& offer = *checked.result->offer;
  EXPECT_EQ(offer.app_version, "0.1.34");
  EXPECT_EQ(offer.app_build, "35");
  EXPECT_EQ(offer.notes, "n");
  EXPECT_EQ(offer.manifest, text);
  // With no baseUrl in the manifest, the offer downloads from the feed base.
  EXPECT_EQ(offer.base_url, server_->base_url());
  EXPECT_EQ(offer.total_bytes, 123u);
  EXPECT_EQ(checked.log, std::vector<std::string>{"[update] manifest signature verified\n"});

  // A signature text ending in a line break still verifies; a base without its "/" gets one.
  publish(text, true, "\r\n");
  std::string base = server_->base_url();
  // Drops the trailing "/"; the offer is still expected, so the check must add it back.
  base.pop_back();
  checked = check(key_, base);
  EXPECT_TRUE(checked.result->offer.has_value()) << checked.result->error;
}

TEST_F(UpdateCheck, RefusesWhatItCannotVerify) {
  const std::string text = manifest("");
  test::P256Signer stranger;
  const std::string blob = signer_.public_blob();
  std::string other_magic = blob;
  // Byte 3 of the blob becomes '2'; the case below calls this a key of another magic.
  other_magic[3] = '2';
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> key;
    const char* error;
  };
  // A signature that arrives but fails gets this text. One that is absent or whose transfer is cut
  // short gets the "not signed" text instead.
  const char* unverified = "This update could not be verified, so Pimlet will not install it.";
  const Case cases[] = {
      {"one byte changed", [&] { publish(text); write_file(root_ / "manifest.json", text + " "); }, key_, unverified},
      {"no signature file", [&] { publish(text, false); }, key_,
       "This update is not signed, and Pimlet only installs updates it can verify."},
      {"another key's signature", [&] { publish(text); }, win::base64(stranger.public_blob()), unverified},
      {"a key of 71 bytes", [&] { publish(text); }, win::base64(blob.substr(0, 71)), unverified},
      {"a key of another magic", [&] { publish(text); }, win::base64(other_magic), unverified},
      {"a key that is no base64", [&] { publish(text); }, std::string("not base64!"), unverified},
      {"a key length of 31", [&] { publish(text); }, win::base64(blob.substr(0, 4) + '\x1f' + blob.substr(5)), unverified},
      {"a point off the curve", [&] { publish(text); }, win::base64(blob.substr(0, 8) + std::string(64, '\x01')),
       unverified},
      {"a signature that is no base64",
       [&] {
         publish(text);
         // Dropping the first character leaves text that no longer decodes to the signature.
         write_file(root_ / "manifest.json.sig", signer_.base64_signature(text).substr(1));
       },
       key_, unverified},
      {"a cut-short signature",
       [&] {
         publish(text);
         // The server closes the connection after 40 bytes of the signature file.
         server_->set_fault("manifest.json.sig", {DownloadServer::Fault::close_after, 40, 0, 1});
       },
       key_, "This update is not signed, and Pimlet only installs updates it can verify."},
      {"a 63-byte signature",
       [&] {
         publish(text);
         write_file(root_ / "manifest.json.sig", win::base64(signer_.raw_signature(text).substr(0, 63)));
       },
       key_, unverified},
      {"an empty signature", [&] { publish(text); write_file(root_ / "manifest.json.sig", " \n"); }, key_, unverified},
  };
  // Every case republishes into the same server folder, so its setup fully replaces the previous
  // case's files.
  for (const Case& c : cases) {
    c.setup();
    const Checked checked = check(c.key);
    ASSERT_EQ(checked.posts, 1) << c.name;
    EXPECT_EQ(checked.result->error, c.error) << c.name;
    EXPECT_FALSE(checked.result->offer.has_value()) << c.name;
  }
}

TEST_F(UpdateCheck, NoKeyNoRequest) {
  publish(manifest(""));
  const Checked checked = check(std::nullopt);
  ASSERT_EQ(checked.posts, 1);
  EXPECT_EQ(checked.result->error, "This build has no update key, so Pimlet cannot verify updates.");
  EXPECT_EQ(checked.log, std::vector<std::string>{"[update] refusing: no verification key\n"});
  // No request at all proves the check refuses before fetching anything.
  EXPECT_TRUE(server_->requests().empty());
  // A key of 2048 characters or more does not count as one.
  EXPECT_EQ(check(std::string(2048, 'A')).result->error, checked.result->error);
}

TEST_F(UpdateCheck, ReadsTheManifest) {
  const std::string port = std::to_string(server_->port());
  // Per the cases below, files must be an array and the whole text valid JSON with nothing after
  // it. A missing, empty or non-string appVersion gets the "which version" text, while a digitless
  // version or a missing appBuild gets neither an error nor an offer.
  struct Case {
    std::string manifest;
    const char* error;
    std::string base_url;  // "" for the feed base
    std::uint64_t total;
    bool offer;
  };
  const Case cases[] = {
      {"[]", "The update list could not be read.", "", 0, false},
      {R"({"files":{}})", "The update list could not be read.", "", 0, false},
      {R"({"appVersion":"0.1.34"})", "The update list could not be read.", "", 0, false},
      {R"({"files":[],"appBuild":"35"})", "The update list does not say which version it is.", "", 0, false},
      {R"({"files":[],"appVersion":"","appBuild":"35"})", "The update list does not say which version it is.", "", 0, false},
      {R"({"files":[],"appVersion":"beta","appBuild":"35"})", "", "", 0, false},
      {R"({"files":[],"appVersion":"0.1.34"})", "", "", 0, false},
      {std::string(100000, '[') + std::string(100000, ']'), "The update list could not be read.", "", 0, false},
      {"{\"files\":[],\"appVersion\":\"0.1.34\xff\",\"appBuild\":\"35\"}", "The update list could not be read.", "",
       0, false},
      {R"({"files":[],"appVersion":"0.1.34","appBuild":"35"} trailing)", "The update list could not be read.", "", 0,
       false},
      {R"({"files":[],"appVersion":3,"appBuild":"35"})", "The update list does not say which version it is.", "", 0,
       false},
      {manifest(R"(,"baseUrl":"HTTP://cdn.example/files/")"), "", "", 0, true},
      {manifest(R"(,"baseUrl":"http://cdn.example/files/")"), "", "", 0, true},
      {manifest(R"(,"baseUrl":"ftp://cdn.example/files/")"), "", "", 0, true},
      {manifest(R"(,"baseUrl":"https://cdn.example/files")"), "", "https://cdn.example/files/", 0, true},
      {manifest(R"(,"baseUrl":"http://127.0.0.1:)" + port + R"(/files/")"), "", "http://127.0.0.1:" + port + "/files/", 0, true},
      {manifest(R"(,"totalBytes":-1)"), "", "", 0, true},
      {manifest(R"(,"totalBytes":"5")"), "", "", 0, true},
      {manifest(R"(,"totalBytes":1.5e3)"), "", "", 0, true},
      {std::string(R"({"files":[],"appVersion":"0.1.34","appBuild":"35","pad":")") + std::string(1048577, 'x') + "\"}",
       "Could not reach the update server. Check your connection and try again.", "", 0, false},
  };
  for (const Case& c : cases) {
    publish(c.manifest);
    const Checked checked = check(key_);
    ASSERT_EQ(checked.posts, 1) << c.manifest.substr(0, 80);
    EXPECT_EQ(checked.result->error, c.error) << c.manifest.substr(0, 80);
    ASSERT_EQ(checked.result->offer.has_value(), c.offer) << c.manifest.substr(0, 80);
    if (c.offer) {
      // An empty expected base_url stands for the server's own base.
      EXPECT_EQ(checked.result->offer->base_url, c.base_url.empty() ? server_->base_url() : c.base_url);
      EXPECT_EQ(checked.result->offer->total_bytes, c.total);
    }
  }
}

TEST_F(UpdateCheck, FeedFailures) {
  publish(manifest(""));
  // A 500 answer is reported with its number; an endless body is reported as a connection failure.
  server_->set_fault("manifest.json", {DownloadServer::Fault::status, 0, 500});
  EXPECT_EQ(check(key_).result->error, "The update server answered 500.");
  server_->set_fault("manifest.json", {DownloadServer::Fault::endless});
  EXPECT_EQ(check(key_).result->error, "Could not reach the update server. Check your connection and try again.");

  struct Case {
    std::string base;
    const char* error;
  };
  const Case cases[] = {
      {"", "This build has no update feed."},
      {"http://example.invalid/app/", "The update feed must be an https address."},
      {"ftp://127.0.0.1/", "The update feed must be an https address."},
      {"http://127.0.0.1:1/", "Could not reach the update server. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PIMLET_UPDATE_KEY", key_);
    int posts = 0;
    std::string error;
    auto args = std::make_unique<win::UpdateCheckArgs>();
    args->feed_base = c.base;
    args->log = [](const std::string&) {};
    // A window that is gone: the result is dropped, still posted exactly once.
    args->post = [&](std::unique_ptr<win::UpdateCheckResult> result) {
      ++posts;
      error = result->error;
      // Returning false tells the check the window did not accept the result.
      return false;
    };
    // Called directly on the test's thread: the post callback is its only output.
    win::update_check_thread(std::move(args));
    EXPECT_EQ(posts, 1) << c.base;
    EXPECT_EQ(error, c.error) << c.base;
  }
}

// The limits of one feed file, at their edges.
TEST_F(UpdateCheck, FetchesOneFile) {
  // Bodies up to exactly 1 MiB arrive. A 307 to the same file takes two requests. The 302 to plain
  // http elsewhere is not followed and becomes the error. The endless redirect loop stops after 11
  // requests, the first plus ten redirects.
  const std::string unreachable = "Could not reach the update server. Check your connection and try again.";
  struct Case {
    const char* name;
    std::size_t size;
    DownloadServer::FaultRule fault;
    std::string error;  // "" when the body arrives whole
    std::size_t requests = 1;
  };
  const std::string here = server_->base_url();
  const Case cases[] = {
      {"exactly 1 MiB", 1048576, {}, ""},
      {"one byte over", 1048577, {}, unreachable},
      {"an empty body", 0, {}, ""},
      {"cut short", 1000, {DownloadServer::Fault::close_after, 999}, unreachable},
      {"missing", 0, {DownloadServer::Fault::status, 0, 404}, "The update server answered 404."},
      {"endless", 10, {DownloadServer::Fault::endless}, unreachable},
      // Redirects are followed under the same rule, up to ten in a row.
      {"moved here", 10, {DownloadServer::Fault::redirect, 0, 307, 1, here + "file"}, "", 2},
      {"moved to plain http elsewhere", 10, {DownloadServer::Fault::redirect, 0, 0, 1, "http://example.invalid/file"},
       "The update server answered 302."},
      {"a redirect loop", 10, {DownloadServer::Fault::redirect, 0, 0, -1, here + "file"}, unreachable, 11},
  };
  for (const Case& c : cases) {
    const std::string content(c.size, 'a');
    write_file(root_ / "file", content);
    server_->set_fault("file", c.fault);
    server_->clear_log();
    // Pre-filled so a failure is seen to leave the body empty.
    std::string body = "left over";
    std::string error;
    EXPECT_EQ(fetch_update_file(server_->base_url() + "file", body, error), c.error.empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(body, c.error.empty() ? content : "") << c.name;
    ASSERT_EQ(server_->requests().size(), c.requests) << c.name;
  }
  // Plain http only to this machine: nothing is asked of another host.
  std::string body;
  std::string error;
  // This fails without contacting that host, since plain http is accepted only for this machine.
  EXPECT_FALSE(fetch_update_file("http://example.invalid/manifest.json", body, error));
  EXPECT_EQ(error, unreachable);
}

// A feed that stops sending is given up after the 15-second time-out, as a connection failure.
TEST_F(UpdateCheck, StalledFeed) {
  const std::string text = manifest("");
  publish(text);
  server_->set_fault("manifest.json", {DownloadServer::Fault::stall, 10});
  EXPECT_EQ(check(key_).result->error, "Could not reach the update server. Check your connection and try again.");
}

// A result that arrives after the window is gone is freed unread; the check still posts it once.
TEST_F(UpdateCheck, WindowGoneBeforeTheResult) {
  publish(manifest(""));
  test::FakeUpdateWindow window;
  // Closed first, so the window refuses the post that follows.
  window.close();
  ScopedEnv env("PIMLET_UPDATE_KEY", key_);
  auto args = std::make_unique<win::UpdateCheckArgs>();
  args->feed_base = server_->base_url();
  args->post = window.poster();
  args->log = [](const std::string&) {};
  // Detached rather than joined: the test waits on the window's post count instead.
  std::thread(win::update_check_thread, std::move(args)).detach();
  window.wait_for_posts(1);
  EXPECT_EQ(window.posts(), 1);
  // Nothing was accepted, so take finds no result.
  EXPECT_EQ(window.accepted(), 0);
  EXPECT_EQ(window.take(), nullptr);
}

}  // namespace
}  // namespace pimlet
