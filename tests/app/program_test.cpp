// Runs the built pimlet program: its bundle check, its single instance per data folder and its
// standard streams.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/app_paths.h"
#include "app/process_entry.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/app/program_runner.h"

namespace pimlet {
namespace {

namespace fs = std::filesystem;

// Every variable the program reads, unset unless a case sets it.
const std::vector<std::string> program_env{"PIMLET_DATA_DIR",   "PIMLET_WEB_ROOT",   "PIMLET_MODELS",
                                           "PIMLET_MODELS_URL", "PIMLET_UPDATE_URL", "PIMLET_AUTOMATION",
                                           "PIMLET_FIRST_RUN"};

// Fixture whose state is all static, so every test shares one bundle folder and one copy of the
// test host. The per-test helpers rebuild only the parts a case changes, such as pages, resources
// and model sets. The children inherit XDG_RUNTIME_DIR, which points at root_/run.
class ProgramTest : public ::testing::Test {
 protected:
  // Runs once for the suite. When the test host is not found it returns with root_ and binary_
  // still empty; SetUp then skips every test and TearDownTestSuite has nothing to undo.
  static void SetUpTestSuite() {
    // The test host: the same entry, with a memory probe that does not depend on this machine.
    const fs::path built = test::pimlet_test_host_binary();
    if (built.empty()) return;
    // The folder name carries this process's id, so two runs of the suite at once do not remove
    // each other's files.
    root_ = fs::temp_directory_path() / ("pimlet-program-" + std::to_string(platform::current_process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bundle");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);  // a runtime folder is private
    // A bundle of its own: the program finds "web" and "resources" beside itself.
    binary_ = root_ / "bundle" / "pimlet";
    std::error_code ec;
    // Uses the error_code overload, so a failed hard link does not throw; the program is then
    // copied instead.
    fs::create_hard_link(built, binary_, ec);
    if (ec) fs::copy_file(built, binary_);
    // Saves the runner's value so TearDownTestSuite can put it back. The new value is inherited by
    // every child, because run() never unsets it, since it is not in program_env.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // An empty root_ means SetUpTestSuite returned early, so XDG_RUNTIME_DIR was never changed.
    if (root_.empty()) return;
    fs::remove_all(root_);
    if (saved_runtime_)
      setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  void SetUp() override {
    // binary_ is empty exactly when SetUpTestSuite found no test host.
    if (binary_.empty())
      GTEST_SKIP() << "PIMLET_TEST_BINARY_DIR is not set: run through ctest to test the built program";
  }

  static fs::path bundle() { return root_ / "bundle"; }

  // A fresh folder under the test's root.
  static fs::path fresh(const std::string& name) {
    // Removing first means a folder left by an earlier test or run starts empty.
    const fs::path dir = root_ / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // Opening the stream creates the file or truncates it to zero bytes.
    std::ofstream(file) << "";
  }

  // The bundle's own files, present or not.
  static void bundle_files(bool page, bool vad) {
    // Both folders are removed before anything is recreated, so each call sets exactly what is
    // present. This also drops any set files that a VerifyBundle case put into resources.
    fs::remove_all(bundle() / "web");
    fs::remove_all(bundle() / "resources");
    if (page) touch(bundle() / "web" / "face" / "index.html");
    if (vad) touch(bundle() / "resources" / "a0.dat");
  }

  // The files a real model set gives besides its folders.
  static constexpr const char* set_files[] = {"a1.dat", "a2.dat", "spec.json"};

  // The four entries are always written. Only a complete set gets the pocket/voices folder, which
  // is why an incomplete set reports pocket/voices as the first thing missing. with_files adds
  // a1.dat, a2.dat and spec.json on top.
  static void model_set(const fs::path& folder, bool complete, bool with_files = true) {
    for (const char* entry : {"gemma/tokenizer.json", "asr/decoder.gguf", "smart-turn.onnx", "pocket/models/m.onnx"}) {
      touch(folder / entry);
    }
    if (complete) fs::create_directories(folder / "pocket" / "voices");
    if (complete && with_files) {
      for (const char* name : set_files) touch(folder / name);
    }
  }

  // Every variable in program_env that env does not set is unset in the child, so values in the
  // runner's environment cannot change a case. Other variables pass through, including
  // XDG_RUNTIME_DIR.
  test::ProgramRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                       std::vector<int> close_fds = {}) {
    test::ProgramOptions options;
    options.args = std::move(args);
    options.set_env = std::move(env);
    for (const auto& name : program_env) {
      bool set = false;
      for (const auto& e : options.set_env) set = set || e.first == name;
      if (!set) options.unset_env.push_back(name);
    }
    options.close_fds = std::move(close_fds);
    // Blocks until the child ends or is killed at the runner's deadline. Output goes to child.out
    // and child.err under root_, and each run overwrites them.
    return test::run_program(binary_, options, root_);
  }

  // Builds a path table holding only the normalised data folder and asks for the lock, socket and
  // url files the program would derive from it. The instance cases check that the lock's folder
  // follows XDG_RUNTIME_DIR at the time of the call.
  static win::InstanceFiles files_for(const fs::path& data_dir) {
    win::AppPaths paths;
    paths.data_dir = win::normalise_folder(data_dir);
    return win::instance_files(paths);
  }

  // Static inline members, shared by the suite's static helpers and every test.
  static inline fs::path root_;
  static inline fs::path binary_;
  static inline std::optional<std::string> saved_runtime_;
};

// Each case sets the pages, resource and models exactly, runs --verify-bundle, and compares all of
// standard output. On success that output is a column report; otherwise it is one "bundle
// incomplete" line listing the missing parts, joined by "; ".
TEST_F(ProgramTest, VerifyBundle) {
  // bare: a complete set without its files; bundled: those files beside the program instead.
  enum class Models { none, data, env, incomplete, bare, bundled };
  // Both folders are removed at the start of each case and recreated only when its Models value
  // asks for them.
  const fs::path data = root_ / "verify-data";
  const fs::path env_models = root_ / "verify-models";
  const std::string web = (bundle() / "web").string();
  const std::string vad = (bundle() / "resources" / "a0.dat").string();
  const std::string models = (data / "models").string();
  const std::string web_missing = "the jar pages (" + web + ")";
  const std::string vad_missing = "the native VAD resource (" + vad + ")";
  const std::string models_missing = "the models folder (expected at " + models + ")";
  const std::string models_absent = models_missing +
                                    "\nno such folder; it must hold gemma or gguf, asr, smart-turn.onnx, "
                                    "pocket/models, pocket/voices";
  const std::string url = "https://models.example.test/pimlet/";
  // Each missing set file is named together with both places where it may be found: the bundle's
  // resources and the models folder.
  const std::string where = " (in " + (bundle() / "resources").string() + " or " + models + ")";
  const std::string files_missing = "the sound-event model a1.dat" + where + "; the sound-event class map a2.dat" +
                                    where + "; the token spec spec.json" + where;
  const struct {
    const char* name;
    bool page, vad;
    Models models;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string out;
  } cases[] = {
      {"complete, models in the data folder",
       true,
       true,
       Models::data,
       {},
       0,
       "web              " + web + "\nvad              " + vad + "\nmodels           " + models +
           "\nupdates          not built in\nbundle ok\n"},
      {"models from PIMLET_MODELS, an update feed",
       true,
       true,
       Models::env,
       {{"PIMLET_MODELS", env_models.string()}, {"PIMLET_UPDATE_URL", "https://updates.example.test/"}},
       0,
       "web              " + web + "\nvad              " + vad + "\nmodels           " + env_models.string() +
           "\nupdates          https://updates.example.test/\nbundle ok\n"},
      {"no models but a download source",
       true,
       true,
       Models::none,
       {{"PIMLET_MODELS_URL", url}},
       0,
       "web              " + web + "\nvad              " + vad + "\nmodels           " + models +
           " (first run downloads them from " + url + ")\nupdates          not built in\nbundle ok\n"},
      {"no models and no download source",
       true,
       true,
       Models::none,
       {},
       1,
       "bundle incomplete: " + models_absent + "\n"},
      {"an incomplete models folder",
       true,
       true,
       Models::incomplete,
       {},
       1,
       "bundle incomplete: " + models_missing + "\nfirst missing there: pocket/voices\n"},
      {"an empty download source",
       true,
       true,
       Models::none,
       {{"PIMLET_MODELS_URL", ""}},
       1,
       "bundle incomplete: " + models_absent + "\n"},
      {"no jar page", false, true, Models::data, {}, 1, "bundle incomplete: " + web_missing + "\n"},
      {"nothing at all",
       false,
       false,
       Models::none,
       {},
       1,
       "bundle incomplete: " + web_missing + "; " + vad_missing + "; " + models_absent + "\n"},
      {"a model set without its files", true, true, Models::bare, {}, 1, "bundle incomplete: " + files_missing + "\n"},
      {"its files beside the program",
       true,
       true,
       Models::bundled,
       {},
       0,
       "web              " + web + "\nvad              " + vad + "\nmodels           " + models +
           "\nupdates          not built in\nbundle ok\n"},
      {"no voice resource, models downloadable",
       true,
       false,
       Models::none,
       {{"PIMLET_MODELS_URL", url}},
       1,
       "bundle incomplete: " + vad_missing + "\n"},
  };
  // Every case rebuilds its own files first, so the result does not depend on the order of cases.
  for (const auto& c : cases) {
    bundle_files(c.page, c.vad);
    fs::remove_all(data);
    fs::remove_all(env_models);
    if (c.models == Models::data) model_set(data / "models", true);
    if (c.models == Models::env) model_set(env_models, true);
    if (c.models == Models::incomplete) model_set(data / "models", false);
    // bare and bundled both make a complete set without its three files. bundled then puts those
    // files into the bundle's resources, which must count as well.
    if (c.models == Models::bare || c.models == Models::bundled) model_set(data / "models", true, false);
    if (c.models == Models::bundled) {
      for (const char* name : set_files) touch(bundle() / "resources" / name);
    }
    auto env = c.env;
    // The data folder is always given, so the expected models path resolves under data.
    env.emplace_back("PIMLET_DATA_DIR", data.string());
    const auto result = run({"--verify-bundle"}, env);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
    // The bundle check writes its report only to standard output.
    EXPECT_EQ(result.err, "") << c.name;
  }
}

// The bundle has no pages of its own, so a passing check shows that PIMLET_WEB_ROOT was used. The
// expected "web" line shows the path without its "//./" tail. The download URL stands in for the
// missing models.
TEST_F(ProgramTest, VerifyBundleWithAnotherWebRoot) {
  bundle_files(false, true);
  const fs::path pages = fresh("pages");
  touch(pages / "face" / "index.html");
  const fs::path data = fresh("web-root-data");
  const auto result = run({"--verify-bundle"}, {{"PIMLET_DATA_DIR", data.string()},
                                                {"PIMLET_WEB_ROOT", pages.string() + "//./"},
                                                {"PIMLET_MODELS_URL", "https://m.example.test/"}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // rfind at position 0 can only match at the start, so this is a prefix check on the first line.
  EXPECT_EQ(result.out.rfind("web              " + pages.string() + "\n", 0), 0u) << result.out;
}

// Any argument after --verify-bundle turns the run into a normal start: nothing on standard output
// and the start-up log on standard error.
TEST_F(ProgramTest, VerifyBundleWithMoreArgumentsIsANormalStart) {
  bundle_files(true, true);
  const fs::path data = fresh("more-args-data");
  model_set(data / "models", true);
  const auto result = run({"--verify-bundle", "extra"}, {{"PIMLET_DATA_DIR", data.string()}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("[startup] process "), std::string::npos) << result.err;
}

TEST_F(ProgramTest, OneInstancePerDataFolder) {
  // fresh("instance") clears base, other and any lock files that earlier runs left in base. The
  // upper-case path is never created; it must still resolve to base's instance.
  const fs::path base = fresh("instance") / "data";
  fs::create_directories(base);
  const fs::path other = root_ / "instance" / "other";
  const fs::path upper = root_ / "instance" / "DATA";
  // A complete installation, so a start that runs goes on to the end of this build's start-up.
  bundle_files(true, true);
  model_set(base / "models", true);
  model_set(other / "models", true);
  // The holder lock is taken by this test process, so the expected hand-over line names this
  // process's id.
  const std::string pid = std::to_string(platform::current_process_id());
  // A start that runs serves the jar until it quits; here the bundle's empty weights file stops the
  // loader, so it quits at once.
  const std::string runs = "Native preview: shutdown: page flush ";
  const std::string not_up = "Native preview: already running; its jar window is not up yet\n";
  // Followed by where the page's address lies, which moves with the lock.
  const std::string shown = "Native preview: already running (pid " + pid + "); showing its jar";
  const struct {
    const char* name;
    bool runtime_dir;  // XDG_RUNTIME_DIR set, else the lock lives in the data folder
    bool held;         // another instance holds the base folder
    bool listening;    // and its jar window is up
    std::string data_dir;
    std::string expected;  // the start of the last line of standard error
    bool message;          // the running instance was asked to show its jar
  } cases[] = {
      {"the first start runs", true, false, false, base.string(), runs, false},
      {"a second start before the first is ready", true, true, false, base.string(), not_up, false},
      {"a second start hands over, trailing slash", true, true, true, base.string() + "/", shown, true},
      {"a spelling that differs only in case shares the instance", true, true, true, upper.string(), shown, true},
      {"another data folder runs on its own", true, true, true, other.string(), runs, false},
      {"without a runtime folder the lock is in the data folder", false, true, false, base.string(), not_up, false},
      {"and the hand-over socket too", false, true, true, base.string() + "/", shown, true},
  };
  for (const auto& c : cases) {
    // This case puts the lock beside the data. The variable is restored at the end of each
    // iteration.
    if (!c.runtime_dir) unsetenv("XDG_RUNTIME_DIR");
    // Computed after the environment change, so the lock path matches what the child will compute.
    const win::InstanceFiles files = files_for(base);
    EXPECT_EQ(files.lock.parent_path(), c.runtime_dir ? root_ / "run" : base) << c.name;
    std::optional<platform::InstanceLock> holder;
    std::optional<platform::HandOverListener> listener;
    if (c.held) {
      // This process takes the lock, which makes it look like a running instance; the listener
      // plays the part of its jar window.
      holder.emplace(files.lock);
      ASSERT_EQ(holder->state(), platform::InstanceLock::State::owned) << c.name;
    }
    if (c.listening) listener.emplace(files.socket);

    const auto result = run({}, {{"PIMLET_DATA_DIR", c.data_dir}});
    EXPECT_EQ(result.exit_code, 0) << c.name;
    // The search starts before the final newline so that newline is skipped. Example: "a\nb\n" has
    // size 4; rfind from 2 finds the newline at 1, so the last line is "b\n". With no earlier
    // newline the whole text is kept.
    const std::size_t last = result.err.rfind('\n', result.err.size() >= 2 ? result.err.size() - 2 : 0);
    const std::string last_line = result.err.substr(last == std::string::npos ? 0 : last + 1);
    // The hand-over line ends with the note for the url file, which depends on where the lock
    // lives, so it is built per case.
    const std::string expected =
        c.expected == shown ? shown + " (" + win::url_file_note(files.url) + ")\n" : c.expected;
    EXPECT_EQ(last_line.rfind(expected, 0), 0u) << c.name << "\n" << result.err;
    // Only a start that goes on to run logs the "[startup] process" line.
    EXPECT_EQ(result.err.find("[startup] process ") != std::string::npos, c.expected == runs) << c.name;
    if (listener) {
      const auto message = listener->take_message();
      // The running instance must get exactly Pimlet.ShowJar when handed over, and nothing when
      // the start runs on its own.
      EXPECT_EQ(message, c.message ? std::optional<std::string>("Pimlet.ShowJar") : std::nullopt) << c.name;
    }
    // Both are released before the check below so the lock is free again.
    listener.reset();
    holder.reset();
    if (!c.held) {
      // The ended instance left no claim behind.
      platform::InstanceLock after(files.lock);
      EXPECT_EQ(after.state(), platform::InstanceLock::State::owned) << c.name;
    }
    // Restored for every case, including the ones that unset it.
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
}

// A descriptor closed in the child is reused by the next file the child opens. Closing 2 would let
// a lock file become descriptor 2, so log lines meant for standard error would land in it.
TEST_F(ProgramTest, ClosedStandardStreams) {
  bundle_files(true, true);
  const fs::path data = fresh("streams-data");
  model_set(data / "models", true);
  // With standard error closed, the lock file would take descriptor 2 and collect the log lines.
  auto result = run({}, {{"PIMLET_DATA_DIR", data.string()}}, {2});
  EXPECT_EQ(result.exit_code, 0);
  // The first run starts without a runtime folder only if XDG_RUNTIME_DIR is unset; here it is
  // set, so the lock lies under root_/run.
  const fs::path lock = files_for(data).lock;
  ASSERT_TRUE(fs::exists(lock));
  // A zero size shows no log lines were written into the lock; on failure its contents are
  // printed.
  EXPECT_EQ(fs::file_size(lock), 0u) << test::read_whole(lock);

  // With both output streams closed, the bundle check must still end normally.
  result = run({"--verify-bundle"}, {{"PIMLET_DATA_DIR", data.string()}}, {1, 2});
  EXPECT_EQ(result.exit_code, 0);
}

// In automation mode an incomplete installation ends with code 4, and the last line of standard
// error lists what is missing. The templates hold placeholders because the data folder is fresh
// for each case.
TEST_F(ProgramTest, AutomationRefusesAnIncompleteInstallation) {
  const struct {
    const char* name;
    bool pages;
    std::string missing;  // after the data folder is known
  } cases[] = {
      {"models missing", true, "the models folder (expected at {data}/models){absent}"},
      {"pages and models missing", false,
       "the jar pages ({bundle}/web); the models folder (expected at {data}/models){absent}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle_files(c.pages, true);
    const fs::path data = fresh("incomplete-data");
    std::string missing = c.missing;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{data}", data.string()},
          {"{bundle}", bundle().string()},
          {"{absent}",
           "\nno such folder; it must hold gemma or gguf, asr, smart-turn.onnx, pocket/models, pocket/voices"}}) {
      // Only the first occurrence is replaced; each placeholder appears at most once in a
      // template.
      if (const std::size_t at = missing.find(key); at != std::string::npos) missing.replace(at, key.size(), value);
    }
    const auto result = run({}, {{"PIMLET_DATA_DIR", data.string()}, {"PIMLET_AUTOMATION", "1"}});
    EXPECT_EQ(result.exit_code, 4) << result.err;
    const std::string line = "Native preview: installation incomplete: " + missing + "\n";
    // Guards the substr below, which would throw if standard error were shorter than the expected
    // line.
    ASSERT_GE(result.err.size(), line.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - line.size()), line);
  }
}

TEST_F(ProgramTest, FolderFailureEndsWithOne) {
  // A plain file sits at the data path, so the program cannot create a folder there.
  const fs::path blocked = fresh("blocked") / "file";
  touch(blocked);
  const std::string message = "Hollowmere (error): Cannot create the data folder " + blocked.string() + "\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool automation;
    std::string err;
  } cases[] = {
      {"normal start", {}, false, message},
      {"bundle check", {"--verify-bundle"}, false, message},
      {"automation shows nothing", {}, true, ""},
  };
  // All three modes end with code 1. Automation mode writes nothing, and the other two write only
  // the one error line.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> env{{"PIMLET_DATA_DIR", blocked.string()}};
    if (c.automation) env.emplace_back("PIMLET_AUTOMATION", "1");
    const auto result = run(c.args, env);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace pimlet
