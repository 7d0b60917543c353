/*
 * Runs the model installer's whole install against a local download server. Each test publishes a
 * set of patterned files and a manifest naming them, points an installer implementation at the
 * server, runs it and reads the outcome from the progress and finish callbacks. Files land in a
 * work folder beside the target, and that folder is moved into place at the end. Tests therefore
 * check both folders, the server's request log and the captured log lines. The outcome is copied
 * only after the mailbox is dispatched, so posted callbacks have reached it. The last test checks
 * the path, list and error-text helpers on their own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/sha256.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/download_server.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;
using Fault = DownloadServer::Fault;

// The same size and seed give the same bytes, so a test can rebuild the expected content to
// compare against what was installed.
std::string pattern(std::size_t size, unsigned seed) { return test::patterned_bytes(size, seed); }

std::string digest_of(std::string_view bytes) {
  Sha256 hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish_hex();
}

// Creates missing parent folders and truncates, so a rewrite replaces the whole file rather than
// leaving old tail bytes.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One file of a served set: its bytes and, when split, the sizes of its parts.
struct SetFile {
  std::string path;
  std::string bytes;
  // The part sizes must add up to the size of bytes, because publish cuts bytes in order by them;
  // an empty list serves the file whole.
  std::vector<std::size_t> parts;
};

// Six files. The first is split into parts of 100000, 120000 and 80000 bytes, which add up to its
// 300000. The other paths cover the asr, pocket and smart-turn locations that is_shared_model_file
// recognises.
std::vector<SetFile> model_set() {
  return {{"gemma/model.gguf", pattern(300000, 1), {100000, 120000, 80000}},
          {"gemma-assistant/a.gguf", pattern(1000, 2), {}},
          {"asr/enc.bin", pattern(200000, 3), {}},
          {"smart-turn.onnx", pattern(5000, 4), {}},
          {"pocket/models/m.onnx", pattern(7000, 5), {}},
          {"pocket/voices/v.wav", pattern(9000, 6), {}}};
}

// Holds what the callbacks reported; finished stays false if no finish was delivered.
struct Outcome {
  bool finished = false;
  bool success = false;
  std::string message;
  std::vector<std::string> progress;
};

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep each test's folder apart, and anything left over from an
    // earlier run is removed first.
    root_ = fs::temp_directory_path() / ("pimlet-install-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "served");
    server_ = std::make_unique<DownloadServer>(root_ / "served");
    target_ = root_ / "data" / "models";
    // The work folder sits beside the target with a .partial suffix; tests plant files in it to
    // act as an earlier run's leftovers.
    work_ = root_ / "data" / "models.partial";
  }
  void TearDown() override {
    // The server is stopped before its folder is deleted.
    server_.reset();
    fs::remove_all(root_);
  }

  // Serves the files and a manifest naming them; `adjust` may change the manifest first.
  nlohmann::json publish(const std::vector<SetFile>& files, const std::function<void(nlohmann::json&)>& adjust = {}) {
    // Each entry carries the whole file's path, size and digest, and totalBytes is the sum of all
    // sizes. adjust runs last, so its edits are what gets served.
    nlohmann::json manifest = {{"files", nlohmann::json::array()}};
    std::uint64_t total = 0;
    for (const SetFile& file : files) {
      nlohmann::json entry = {{"path", file.path}, {"bytes", file.bytes.size()}, {"sha256", digest_of(file.bytes)}};
      total += file.bytes.size();
      if (file.parts.empty()) {
        write_file(root_ / "served" / file.path, file.bytes);
      } else {
        entry["parts"] = nlohmann::json::array();
        std::size_t offset = 0;
        for (std::size_t i = 0; i < file.parts.size(); ++i) {
          // Parts are named after the file with .partN and served from the file's own folder, e.g.
          // gemma/model.gguf.part1 holds bytes 100000 to 219999.
          const std::string name = fs::path(file.path).filename().string() + ".part" + std::to_string(i);
          const std::string piece = file.bytes.substr(offset, file.parts[i]);
          offset += file.parts[i];
          const std::string folder =
              file.path.find('/') == std::string::npos ? "" : fs::path(file.path).parent_path().string() + "/";
          write_file(root_ / "served" / (folder + name), piece);
          nlohmann::json part = {{"name", name}, {"bytes", piece.size()}};
          if (i != 1) part["sha256"] = digest_of(piece);  // the middle part travels unchecked
          entry["parts"].push_back(part);
        }
      }
      manifest["files"].push_back(entry);
    }
    manifest["totalBytes"] = total;
    if (adjust) adjust(manifest);
    write_file(root_ / "served" / "manifest.json", manifest.dump());
    return manifest;
  }

  std::shared_ptr<ModelInstaller::Impl> make_impl() {
    auto impl = std::make_shared<ModelInstaller::Impl>();
    impl->base_url = server_->base_url();
    impl->target_dir = target_.string();
    // A tiny retry pause keeps retry paths fast. Zero report spacing lets every progress report
    // through. A free-space answer of 1 TiB passes the room check unless a test overrides it.
    impl->timings.retry_pause_seconds = 0.01;
    impl->timings.report_spacing_seconds = 0;
    // Log lines arrive from the install's worker, so they are guarded by lock_ here and in the
    // readers below.
    impl->log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock_);
      log_.push_back(line);
    };
    impl->free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    impl->mailbox = std::make_shared<InstallerMailbox>();
    return impl;
  }

  Outcome run(const std::shared_ptr<ModelInstaller::Impl>& impl) {
    auto outcome = std::make_shared<Outcome>();
    impl->on_progress = [outcome](const ModelInstallProgress& progress) { outcome->progress.push_back(progress.text); };
    impl->on_finish = [outcome](bool success, const std::string& message) {
      outcome->finished = true;
      outcome->success = success;
      outcome->message = message;
    };
    impl->install();
    // Callbacks posted through the mailbox reach the outcome only when dispatched, which is why
    // the outcome is copied after this call.
    impl->mailbox->dispatch();
    return *outcome;
  }

  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  bool logged_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  }
  std::size_t file_requests() {
    std::size_t n = 0;
    // Manifest requests are excluded, so the count covers only model files and parts.
    for (const auto& request : server_->requests()) n += request.path.starts_with("manifest") ? 0 : 1;
    return n;
  }

  fs::path root_, target_, work_;
  std::unique_ptr<DownloadServer> server_;
  std::mutex lock_;
  std::vector<std::string> log_;
};

TEST_F(InstallRun, InstallsAWholeSet) {
  const auto set = model_set();
  publish(set);
  const Outcome outcome = run(make_impl());
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  for (const SetFile& file : set) EXPECT_EQ(read_file(target_ / file.path), file.bytes) << file.path;
  EXPECT_FALSE(fs::exists(target_ / "gemma" / "model.gguf.part0"));
  EXPECT_FALSE(fs::exists(work_));
  // The set totals 522000 bytes, which prints as 0.00 GB.
  EXPECT_TRUE(logged("[install] 6 files, 0.00 GB from " + server_->base_url() + "\n"));
  EXPECT_TRUE(logged_prefix("[install] complete: 0.00 GB fetched"));
  EXPECT_TRUE(logged_prefix("[install] stages: manifest "));
  EXPECT_FALSE(logged_prefix("[install] resuming"));
  // Eight requests: five whole files plus the three parts of gemma/model.gguf.
  EXPECT_EQ(file_requests(), 8u);
}

TEST_F(InstallRun, ResumesAnInterruptedRun) {
  const std::vector<SetFile> set = {
      {"a.bin", pattern(40000, 1), {}}, {"b/b.bin", pattern(50000, 2), {}}, {"c.bin", pattern(600000, 3), {}}};
  publish(set, [](nlohmann::json& m) { m["payload"] = "update"; });
  // What a run killed during the third file leaves behind.
  write_file(work_ / "a.bin", set[0].bytes);
  write_file(work_ / "b" / "b.bin", set[1].bytes);
  write_file(work_ / "c.bin", set[2].bytes.substr(0, 250000));
  auto impl = make_impl();
  const Outcome outcome = run(impl);
  EXPECT_TRUE(outcome.success) << outcome.message;
  // 40000 + 50000 + 250000 = 340000 of the 690000 bytes are already in the work folder. All of
  // them are read again, and only the rest of c.bin is requested, from byte 250000 on.
  EXPECT_TRUE(logged("[install] resuming: 340000 of 690000 bytes already here\n"));
  EXPECT_EQ(std::count(outcome.progress.begin(), outcome.progress.end(), "checking what you already have"), 2);
  EXPECT_EQ(impl->reread_bytes, 40000u + 50000u + 250000u);
  ASSERT_EQ(file_requests(), 1u);
  EXPECT_EQ(server_->requests().back().range, "bytes=250000-");
  EXPECT_EQ(read_file(target_ / "c.bin"), set[2].bytes);
}

TEST_F(InstallRun, LeftOutAndReusedFiles) {
  const std::vector<SetFile> set = {{"asr/decoder.gguf", pattern(3000, 1), {}},
                                    {"asr/decoder-mlx-a8.gguf", pattern(4000, 2), {}},
                                    {"asr/enc.bin", pattern(5000, 3), {}},
                                    {"gemma/g.gguf", pattern(6000, 4), {}}};
  publish(set, [](nlohmann::json& m) { m["payload"] = "update"; });
  const fs::path other = root_ / "data" / "models-e4b";
  write_file(other / "asr" / "enc.bin", set[2].bytes);
  write_file(other / "gemma" / "g.gguf", set[3].bytes);
  auto impl = make_impl();
  impl->other_dir = other.string();
  // Of the four published files only asr/decoder-mlx-a8.gguf drops out, as the 3-file count and
  // total_bytes 14000 = 3000 + 5000 + 6000 show. asr/enc.bin is taken from the other profile
  // because asr paths are shared, while gemma/g.gguf is fetched even though the other profile has
  // it.
  impl->left_out = {"asr/decoder.gguf", "unlisted.gguf", "asr/decoder-mlx-a8.gguf"};
  const Outcome outcome = run(impl);
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_TRUE(logged("[install] 3 files, 0.00 GB from " + server_->base_url() + "\n"));
  EXPECT_TRUE(logged("[install] left out: asr/decoder-mlx-a8.gguf (this machine runs the other one)\n"));
  EXPECT_TRUE(logged("[install] reusing asr/enc.bin from the other profile\n"));
  EXPECT_FALSE(logged_prefix("[install] reusing gemma"));
  EXPECT_EQ(impl->total_bytes, 14000u);
  EXPECT_EQ(server_->count("asr/enc.bin"), 0u);
  EXPECT_EQ(server_->count("asr/decoder-mlx-a8.gguf"), 0u);
  EXPECT_EQ(server_->count("gemma/g.gguf"), 1u);
  EXPECT_TRUE(fs::exists(target_ / "asr" / "decoder.gguf"));
  EXPECT_FALSE(fs::exists(target_ / "asr" / "decoder-mlx-a8.gguf"));
}

TEST_F(InstallRun, RefusesBeforeFetching) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> adjust;
    std::string manifest_text;  // served instead when not empty
    std::optional<std::uint64_t> free;
    const char* message;
  };
  // Every case must stop before any model request, leave the planted work file alone and create no
  // target folder. A null message marks the one case expected to throw instead.
  const Case cases[] = {
      {"too little room", [](nlohmann::json& m) { m["totalBytes"] = 2000000000; }, "", 2100000000,
       "Pimlet needs 2.3 GB of free space and this disk has 2.1 GB. Free some room and open Pimlet again."},
      {"not json", {}, "{\"files\":[", std::nullopt, "The download list could not be read."},
      {"an array", {}, "[]", std::nullopt, "The download list could not be read."},
      {"files an object", {}, "{\"files\":{}}", std::nullopt, "The download list could not be read."},
      // A digest that could never match is refused with the checksum's own text, before any fetch.
      {"a file without a digest", [](nlohmann::json& m) { m["files"][1].erase("sha256"); }, "", std::nullopt,
       "A downloaded file did not match its checksum: gemma-assistant/a.gguf"},
      {"an upper-case digest",
       [](nlohmann::json& m) {
         // Uppercasing the hex digest that digest_of wrote is enough for the manifest to be
         // refused.
         std::string digest = m["files"][0]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"][0]["sha256"] = digest;
       },
       "", std::nullopt, "A downloaded file did not match its checksum: gemma/model.gguf"},
      {"a badly written part digest", [](nlohmann::json& m) { m["files"][0]["parts"][0]["sha256"] = "xyz"; }, "",
       std::nullopt, "A downloaded file did not match its checksum: gemma/model.gguf"},
      {"a payload that is no text", [](nlohmann::json& m) { m["payload"] = 3; }, "", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    // Each case republishes the full set and may then overwrite the manifest with raw text.
    publish(model_set(), c.adjust);
    if (!c.manifest_text.empty()) write_file(root_ / "served" / "manifest.json", c.manifest_text);
    write_file(work_ / "kept.bin", "partial");
    // Clearing the log makes file_requests count only this case's run.
    server_->clear_log();
    auto impl = make_impl();
    // c lives in the array for the whole loop, so the reference capture outlives this iteration's
    // impl.
    if (c.free) impl->free_space = [&c](const fs::path&) { return c.free; };
    if (c.message == nullptr) {
      // The type error escapes to the worker, which ends the run with its text.
      EXPECT_THROW(run(impl), nlohmann::json::type_error) << c.name;
      EXPECT_EQ(file_requests(), 0u) << c.name;
      continue;
    }
    const Outcome outcome = run(impl);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(file_requests(), 0u) << c.name;
    EXPECT_EQ(read_file(work_ / "kept.bin"), "partial") << c.name;
    EXPECT_FALSE(fs::exists(target_)) << c.name;
  }
}

TEST_F(InstallRun, BadPathsStopWhereTheyStand) {
  // Each bad path replaces entry 3, so earlier entries, such as asr/enc.bin, are already in the
  // work folder when the list is refused, and nothing appears outside it.
  for (const char* bad : {"../escape.bin", "/abs.bin", "a\\b.bin", "c:x.bin"}) {
    auto set = model_set();
    publish(set, [bad](nlohmann::json& m) { m["files"][3]["path"] = bad; });
    const Outcome outcome = run(make_impl());
    EXPECT_EQ(outcome.message, "The download list is not valid.") << bad;
    EXPECT_TRUE(fs::exists(work_ / "asr" / "enc.bin")) << bad;  // the files before it stay
    EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
  }
  fs::remove_all(work_);
  // A part name that climbs out of its folder is refused with the same text.
  publish(model_set(), [](nlohmann::json& m) { m["files"][0]["parts"][1]["name"] = "../x"; });
  EXPECT_EQ(run(make_impl()).message, "The download list is not valid.");
}

TEST_F(InstallRun, DigestFailures) {
  // A part that arrives wrong twice names its file; a whole file that arrives wrong is not retried.
  auto set = model_set();
  // Part 2 of gemma/model.gguf gets a digest that cannot match. It is requested twice and not
  // kept, while part 0 stays in the work folder.
  publish(set, [](nlohmann::json& m) { m["files"][0]["parts"][2]["sha256"] = std::string(64, 'a'); });
  Outcome outcome = run(make_impl());
  EXPECT_EQ(outcome.message, "A downloaded file did not match its checksum: gemma/model.gguf");
  EXPECT_EQ(server_->count("gemma/model.gguf.part2"), 2u);
  EXPECT_FALSE(fs::exists(work_ / "gemma" / "model.gguf.part2"));
  EXPECT_TRUE(fs::exists(work_ / "gemma" / "model.gguf.part0"));

  fs::remove_all(work_);
  server_->clear_log();
  // A whole file with a wrong digest is requested only once and removed, while the joined file
  // before it stays.
  publish(set, [](nlohmann::json& m) { m["files"][2]["sha256"] = std::string(64, 'b'); });
  outcome = run(make_impl());
  EXPECT_EQ(outcome.message, "A downloaded file did not match its checksum: asr/enc.bin");
  EXPECT_EQ(server_->count("asr/enc.bin"), 1u);
  EXPECT_FALSE(fs::exists(work_ / "asr" / "enc.bin"));
  EXPECT_TRUE(fs::exists(work_ / "gemma" / "model.gguf"));

  // A joined file whose whole digest is wrong is deleted.
  fs::remove_all(work_);
  publish(set, [](nlohmann::json& m) { m["files"][0]["sha256"] = std::string(64, 'c'); });
  outcome = run(make_impl());
  EXPECT_EQ(outcome.message, "A downloaded file did not match its checksum: gemma/model.gguf");
  EXPECT_FALSE(fs::exists(work_ / "gemma" / "model.gguf"));
}

TEST_F(InstallRun, MissingModelsAndTheFinalMove) {
  auto set = model_set();
  set.erase(set.begin() + 1);  // no gemma-assistant
  publish(set);
  // With the assistant entry gone, the run ends with this text and never creates the target
  // folder.
  EXPECT_EQ(run(make_impl()).message, "The download finished but some models are missing.");
  EXPECT_FALSE(fs::exists(target_));

  publish(model_set());
  // The target already holds a user's own file and an old copy of a served one.
  fs::create_directories(target_ / "pocket" / "voices");
  write_file(target_ / "pocket" / "voices" / "mine.wav", "my own voice");
  write_file(target_ / "pocket" / "voices" / "v.wav", "an old copy");
  auto impl = make_impl();
  // Only the move out of the work folder fails, with EXDEV, whose text ends the message; other
  // moves use a plain rename. After the failure the work folder keeps the fetched files, the
  // target is still there and no models.old folder is left.
  impl->move_folder = [this](const fs::path& from, const fs::path& to) {
    if (from == work_) return EXDEV;
    std::error_code error;
    fs::rename(from, to, error);
    return error.value();
  };
  Outcome outcome = run(impl);
  EXPECT_EQ(outcome.message, "Could not install the models: Invalid cross-device link");
  EXPECT_TRUE(fs::exists(work_ / "gemma" / "model.gguf"));
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(root_ / "data" / "models.old"));

  // The next run finds everything in the work folder and moves it; the user's own file survives.
  server_->clear_log();
  // Nothing is fetched, since the work folder is complete. mine.wav, which is not in the set,
  // survives, while v.wav takes the served bytes.
  outcome = run(make_impl());
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_EQ(read_file(target_ / "pocket" / "voices" / "mine.wav"), "my own voice");
  EXPECT_EQ(read_file(target_ / "pocket" / "voices" / "v.wav"), model_set()[5].bytes);
  EXPECT_FALSE(fs::exists(root_ / "data" / "models.old"));
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(InstallRun, PlantedLinksWriteNothingOutside) {
  publish(model_set());
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(work_);
  // A directory link planted in the work folder, pointing outside it, must not let asr/enc.bin be
  // written through it.
  fs::create_directory_symlink(outside, work_ / "asr");
  const Outcome outcome = run(make_impl());
  EXPECT_EQ(outcome.message, "cannot write asr/enc.bin");
  EXPECT_TRUE(fs::is_empty(outside));

  fs::remove(work_ / "asr");
  write_file(outside / "victim.bin", "keep");
  // A file link in place of smart-turn.onnx must not let the run write to the file it points at.
  fs::create_symlink(outside / "victim.bin", work_ / "smart-turn.onnx");
  EXPECT_EQ(run(make_impl()).message, "cannot write smart-turn.onnx");
  EXPECT_EQ(read_file(outside / "victim.bin"), "keep");
}

TEST_F(InstallRun, CancelDuringAJoinEndsAfterIt) {
  auto set = model_set();
  // set[0] becomes 12 MiB in three parts of 4 MiB each.
  set[0].bytes = pattern(12 << 20, 9);
  set[0].parts = {4 << 20, 4 << 20, 4 << 20};
  publish(set);
  // The assistant file stalls, so the run cannot finish on its own. The 60 s file timeout keeps
  // the stall from ending it before the cancel.
  server_->set_fault("gemma-assistant/a.gguf", {Fault::stall, 0});
  auto impl = make_impl();
  impl->timings.file_timeout_ms = 60000;
  Outcome outcome;
  std::thread runner([&] { outcome = run(impl); });
  const fs::path joined = work_ / "gemma" / "model.gguf";
  // Waits until the joined file exists or the stalled file has been requested.
  while (!fs::exists(joined) && server_->count("gemma-assistant/a.gguf") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cancelling sets the flag, signals the event and aborts the request in flight. The test still
  // expects the join to complete and its last part to be removed.
  impl->cancelled = true;
  impl->cancel_event.set();
  impl->abort_request();
  runner.join();
  EXPECT_EQ(outcome.message, "Download cancelled.");
  EXPECT_EQ(read_file(joined), set[0].bytes);
  EXPECT_FALSE(fs::exists(work_ / "gemma" / "model.gguf.part2"));
}

TEST_F(InstallRun, AHandedListIsNotFetched) {
  const std::vector<SetFile> set = {{"app/pimlet", pattern(1000, 1), {}}};
  const nlohmann::json manifest = publish(set, [](nlohmann::json& m) { m["payload"] = "app"; });
  // With the served manifest gone, the run has to use the text handed in manifest_text, and it
  // requests no manifest.
  fs::remove(root_ / "served" / "manifest.json");
  auto impl = make_impl();
  impl->manifest_text = manifest.dump();
  const Outcome outcome = run(impl);
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(server_->count("manifest.json"), 0u);
  EXPECT_EQ(read_file(target_ / "app" / "pimlet"), set[0].bytes);
}

TEST_F(InstallRun, ProgramsArriveExecutable) {
  // However it arrives (fetched whole, joined from parts, or already in the work folder), a program
  // can be started; data stays as it was written.
  const std::string elf = std::string(
                              "\x7f"
                              "ELF",
                              4) +
                          pattern(3000, 1);
  const std::string script = "#!/bin/sh\necho hi\n";
  const std::vector<SetFile> set = {{"pimlet", elf, {}},
                                    {"lib/libjoined.so", elf + pattern(500, 2), {1000, 1000, 1504}},
                                    {"tools/run.sh", script, {}},
                                    {"data/model.bin", pattern(4000, 3), {}},
                                    {"data/notes.txt", "#not a script", {}}};
  publish(set, [](nlohmann::json& m) { m["payload"] = "app"; });
  write_file(work_ / "tools" / "run.sh", script);
  // run.sh is already complete in the work folder with mode 0644, so it is not fetched, yet it
  // must still end up executable.
  fs::permissions(work_ / "tools" / "run.sh", fs::perms(0644));
  const Outcome outcome = run(make_impl());
  ASSERT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(server_->count("tools/run.sh"), 0u);
  // notes.txt starts with # but not #!, so it stays data; no installed file may be writable by
  // others.
  const std::pair<const char*, bool> modes[] = {{"pimlet", true},
                                                {"lib/libjoined.so", true},
                                                {"tools/run.sh", true},
                                                {"data/model.bin", false},
                                                {"data/notes.txt", false}};
  for (const auto& [path, executable] : modes) {
    const fs::perms perms = fs::status(target_ / path).permissions();
    EXPECT_EQ((perms & fs::perms::owner_exec) != fs::perms::none, executable) << path;
    EXPECT_EQ((perms & fs::perms::others_write), fs::perms::none) << path;
  }
}

TEST(InstallRunHelpers, SharedFilesAndErrorTexts) {
  // Shared paths are smart-turn.onnx exactly and anything under asr/ or pocket/. Matching is
  // case-sensitive and applies only at the start of the path.
  const std::pair<const char*, bool> shared[] = {{"smart-turn.onnx", true}, {"asr/x", true}, {"pocket/v/w", true},
                                                 {"gemma/x", false},        {"asrx", false}, {"Smart-turn.onnx", false},
                                                 {"x/asr/y", false}};
  for (const auto& [path, expected] : shared) EXPECT_EQ(is_shared_model_file(path), expected) << path;
  // list_contains matches whole entries, not prefixes.
  EXPECT_TRUE(list_contains({"a", "bc"}, "bc"));
  EXPECT_FALSE(list_contains({"a", "bc"}, "b"));
  // The texts match the C library's standard messages for these errno values.
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EXDEV), "Invalid cross-device link");
}

}  // namespace
}  // namespace pimlet
