/*
 * Checks the first-run model download: the welcome dialog, the measured progress window,
 * cancelling, failure with try-again or quit, and the runs that lose their window, their thread or
 * their finish. The fixture serves a small model set from a local DownloadServer and points
 * PIMLET_MODELS_URL at it. ScriptedInstallDialogs answers dialogs by button id, presses window
 * buttons when a condition holds, and records windows, events, questions and log lines.
 * first_run_download runs with hooks whose prepare step shortens retry pauses, drops report
 * spacing and reports ample free space. Results are then checked against the server's requests,
 * the dialog record and the installed files; the ProgressSink tests drive progress_sink alone
 * against a recording window.
 */
#include "install/installer/first_run_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/progress_run.h"
#include "tests/support/download_server.h"
#include "tests/support/scripted_install_dialogs.h"
#include "tests/support/served_model_set.h"
#include "tests/support/tiny_gguf.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::DownloadServer;
using test::ScriptedInstallDialogs;
using Fault = DownloadServer::Fault;
using Window = ScriptedInstallDialogs::Window;

// The tail of every failure dialog; tests strip it to get the message that the log also carries.
const std::string kKept =
    "\n\nNothing was installed, and what already arrived is kept: trying again picks up where it stopped.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class FirstRunDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests in separate folders.
    root_ = fs::temp_directory_path() / ("pimlet-first-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    set_ = test::small_model_set();
    test::serve_model_set(root_ / "served", set_);
    server_ = std::make_unique<DownloadServer>(root_ / "served");
    // The installer fetches from the local server while base_ holds the variable.
    base_.emplace("PIMLET_MODELS_URL", server_->base_url());
    models_ = root_ / "data" / "models";
  }
  void TearDown() override {
    // The server stops before its folder is removed.
    server_.reset();
    base_.reset();
    fs::remove_all(root_);
  }

  // The scripted dialogs' hooks with quick retries and room on the disk.
  FirstRunHooks hooks(ScriptedInstallDialogs& dialogs, std::function<void(ModelInstaller::Impl&)> more = {}) {
    FirstRunHooks hooks = dialogs.hooks();
    // Free space is reported as 1 TiB so no case fails for room; more lets a case change the impl
    // after these settings.
    hooks.prepare = [more](ModelInstaller& installer) {
      auto& impl = installer.impl();
      impl.timings.retry_pause_seconds = 0.01;
      impl.timings.report_spacing_seconds = 0;
      impl.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
      if (more) more(impl);
    };
    return hooks;
  }
  bool download(ScriptedInstallDialogs& dialogs, const LeaveOutFunction& leave_out = {},
                std::function<void(ModelInstaller::Impl&)> more = {}, MacModel profile = MacModel::gemma12b) {
    return first_run_download(models_, profile, fs::path(), leave_out, hooks(dialogs, std::move(more)));
  }
  // A missing file reads as empty and so fails any non-empty served file.
  bool installed() const {
    for (const auto& file : set_) {
      if (read_file(models_ / file.path) != file.bytes) return false;
    }
    return true;
  }
  std::size_t file_requests() const {
    std::size_t n = 0;
    // Manifest requests are not counted, so this measures model file fetches only.
    for (const auto& request : server_->requests()) n += request.path.starts_with("manifest") ? 0 : 1;
    return n;
  }

  fs::path root_, models_;
  std::vector<test::ServedFile> set_;
  std::unique_ptr<DownloadServer> server_;
  std::optional<test::ScopedEnv> base_;
};

TEST_F(FirstRunDownload, NothingHappensWithoutBaseAutomationOrConsent) {
  struct Case {
    const char* name;
    bool no_base;
    bool automation;
    std::vector<std::int32_t> answers;
  };
  // 100 presses Download and 101 quits; an empty answer list stands for closing the dialog.
  const Case cases[] = {{"no download base", true, false, {100}},
                        {"automation", false, true, {100}},
                        {"quit", false, false, {101}},
                        {"closed", false, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::ScopedEnv> unset;
    // Unsets the download base for this case only.
    if (c.no_base) unset.emplace("PIMLET_MODELS_URL", std::nullopt);
    ScriptedInstallDialogs dialogs;
    dialogs.answers = c.answers;
    FirstRunHooks h = hooks(dialogs);
    h.automation = c.automation;
    std::atomic<int> leave_out_calls{0};
    EXPECT_FALSE(first_run_download(models_, MacModel::gemma12b, fs::path(), [&] {
      ++leave_out_calls;
      return std::vector<std::string>{};
    }, h));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(dialogs.windows().empty());
    // The welcome is asked only when there is a base and no automation.
    const bool asked = !c.no_base && !c.automation;
    EXPECT_EQ(dialogs.asked().size(), asked ? 1u : 0u);
    // The list is computed only once there is a welcome to hide it behind, and waited for.
    EXPECT_EQ(leave_out_calls.load(), asked ? 1 : 0);
    if (c.automation) {
      // Under automation the only trace is a single log line naming the base URL.
      EXPECT_EQ(dialogs.log(), std::vector<std::string>{"[install] automation: models missing, first-run download from " +
                                                        server_->base_url() + " not offered\n"});
    } else {
      EXPECT_TRUE(dialogs.log().empty());
    }
  }
}

TEST_F(FirstRunDownload, WelcomeNamesTheProfilesSize) {
  // Each profile's welcome names its own size; quitting at once keeps the case from downloading.
  for (const auto& [profile, size] : {std::pair{MacModel::e4b, "about 7 GB"}, std::pair{MacModel::gemma12b, "about 10 GB"}}) {
    ScriptedInstallDialogs dialogs;
    dialogs.answers = {101};
    EXPECT_FALSE(download(dialogs, {}, {}, profile));
    const auto asked = dialogs.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].instruction, "Welcome to Hollowmere");
    EXPECT_TRUE(asked[0].content.starts_with("Thank you for using this software. You rock!\n\n")) << asked[0].content;
    EXPECT_NE(asked[0].content.find(std::string(size) + ", downloaded once."), std::string::npos) << asked[0].content;
    EXPECT_TRUE(asked[0].content.ends_with("Press Download and relax while it arrives.")) << asked[0].content;
    EXPECT_EQ(asked[0].buttons, (std::vector<std::int32_t>{100, 101}));
  }
}

TEST_F(FirstRunDownload, DownloadInstallsBehindAMeasuredBar) {
  ScriptedInstallDialogs dialogs;
  dialogs.answers = {100};
  // Of the two listed files only decoder-mlx-a8 is logged as left out, and the server never
  // receives a request for it.
  EXPECT_TRUE(download(dialogs, [] { return std::vector<std::string>{"asr/decoder.gguf", "asr/decoder-mlx-a8.gguf"}; }));
  ASSERT_EQ(dialogs.asked().size(), 1u) << dialogs.asked().back().content;
  const auto windows = dialogs.windows();
  ASSERT_EQ(windows.size(), 1u);
  const Window& window = windows[0];
  EXPECT_EQ(window.texts.front(), "Starting…");
  EXPECT_TRUE(window.measured);
  ASSERT_FALSE(window.positions.empty());
  // Positions never go backward and stay within 10000, the full bar.
  EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
  EXPECT_LE(window.positions.back(), 10000);
  // The last text counts toward the served set's 3 MB total.
  EXPECT_TRUE(window.texts.back().find(" of 3 MB · ") != std::string::npos) << window.texts.back();
  // The finish closes the window through its own button.
  EXPECT_EQ(window.events.back(), "destroyed");
  EXPECT_TRUE(has(window.events, "click:close"));
  EXPECT_TRUE(dialogs.logged("[install] left out: asr/decoder-mlx-a8.gguf (this machine runs the other one)\n"));
  EXPECT_EQ(server_->count("asr/decoder-mlx-a8.gguf"), 0u);
  EXPECT_TRUE(read_file(models_ / "gemma/model.gguf") == set_[0].bytes);
  EXPECT_FALSE(fs::exists(models_ / "asr/decoder-mlx-a8.gguf"));
}

TEST_F(FirstRunDownload, AFailingLeaveOutFunctionLeavesNothingOut) {
  struct Case {
    const char* name;
    LeaveOutFunction function;
    const char* line;
  };
  // A standard exception's message is appended to the log line; any other thrown value logs the
  // line without one.
  const Case cases[] = {
      {"standard", []() -> std::vector<std::string> { throw std::runtime_error("no probe"); },
       "[install] no choice among alternatives: no probe\n"},
      {"other", []() -> std::vector<std::string> { throw 7; }, "[install] no choice among alternatives\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no models, so installed() shows the whole set was fetched, with
    // nothing left out.
    fs::remove_all(models_);
    ScriptedInstallDialogs dialogs;
    dialogs.answers = {100};
    EXPECT_TRUE(download(dialogs, c.function));
    EXPECT_TRUE(dialogs.logged(c.line));
    EXPECT_TRUE(installed());
  }
}

TEST_F(FirstRunDownload, CancelWhileTheListIsPendingClosesAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> computed{false};
  ScriptedInstallDialogs dialogs;
  dialogs.answers = {100};
  // One press, at the first chance, with no condition.
  dialogs.presses = {{[](const Window&) { return true; }}};
  // The computation ends only after the press, so the window sees it pending.
  dialogs.after_press = [&] { release.set_value(); };
  // The list blocks until after the press, so the cancel arrives while it is pending; the run
  // still waits for it, yet requests nothing.
  const bool result = download(dialogs, [&] {
    released.wait();
    computed = true;
    return std::vector<std::string>{};
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(computed.load());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(dialogs.asked().size(), 1u);
  EXPECT_TRUE(dialogs.logged("[install] not installed: cancelled\n"));
  const auto windows = dialogs.windows();
  ASSERT_EQ(windows.size(), 1u);
  // The window closes straight away, with no Stopping… stage.
  EXPECT_EQ(windows[0].events, (std::vector<std::string>{"created", "click:close", "destroyed"}));
}

TEST_F(FirstRunDownload, ASecondCancelChangesNothing) {
  // The large file stalls after its first bytes, so the download is still running at both presses.
  server_->set_fault("gemma/model.gguf", {Fault::stall, 400'000, 0, -1});
  ScriptedInstallDialogs dialogs;
  dialogs.answers = {100};
  // The first press waits for a measured bar; the second follows at the next chance.
  dialogs.presses = {{[](const Window& w) { return w.measured; },
                      [](const Window&) { return true; }}};
  EXPECT_FALSE(download(dialogs));
  EXPECT_EQ(dialogs.asked().size(), 1u);  // no failure dialog after a cancel
  EXPECT_TRUE(dialogs.logged("[install] not installed: cancelled\n"));
  const auto windows = dialogs.windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& events = windows[0].events;
  // Events before the first disable belong to the download itself; only the tail from there is
  // pinned.
  const auto first = std::find(events.begin(), events.end(), "enabled:0");
  ASSERT_NE(first, events.end());
  const std::vector<std::string> after(first, events.end());
  // Disabled, "Stopping…", kept open twice; then the installer's end closes it, reports ignored.
  EXPECT_EQ(after, (std::vector<std::string>{"enabled:0", "text:Stopping…", "click:stay", "click:stay", "enabled:1",
                                             "click:close", "destroyed"}));
}

TEST_F(FirstRunDownload, FailureOffersTryAgainWhichResumes) {
  // Every attempt of the first run is cut short; what arrived stays for the second.
  server_->set_fault("gemma/model.gguf", {Fault::close_after, 300'000, 0, 3});
  ScriptedInstallDialogs dialogs;
  // Download, then try again after the failure, then Download at the second welcome.
  dialogs.answers = {100, 102, 100};
  EXPECT_TRUE(download(dialogs));
  const auto asked = dialogs.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].instruction, "The download did not finish");
  EXPECT_EQ(asked[1].buttons, (std::vector<std::int32_t>{102, 101}));
  EXPECT_TRUE(asked[1].content.ends_with(kKept)) << asked[1].content;
  // The message left after removing the tail must be the same text as the log line.
  const std::string message = asked[1].content.substr(0, asked[1].content.size() - kKept.size());
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(dialogs.logged("[install] not installed: " + message + "\n"));
  EXPECT_EQ(asked[2].instruction, "Welcome to Hollowmere");
  // One progress window per attempt.
  EXPECT_EQ(dialogs.windows().size(), 2u);
  bool resumed = false;
  // At least one log line shows that the second run resumed from what arrived.
  for (const auto& line : dialogs.log()) resumed = resumed || line.starts_with("[install] resuming: ");
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(installed());
}

TEST_F(FirstRunDownload, QuitAfterAFailureKeepsWhatArrived) {
  // A 404 on the manifest fails before any model file is requested.
  server_->set_fault("manifest.json", {Fault::status, 0, 404, -1});
  ScriptedInstallDialogs dialogs;
  dialogs.answers = {100, 101};
  EXPECT_FALSE(download(dialogs));
  const auto asked = dialogs.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].content, "Could not reach the download. Check your connection and try again." + kKept);
  EXPECT_EQ(file_requests(), 0u);
}

// Without a window, and when the run is cut off from its end: it still ends, as a failure, and the
// failure dialog says why.
TEST_F(FirstRunDownload, EveryRoadEnds) {
  struct Case {
    const char* name;
    bool windowless;
    bool fail_to_show;
    std::function<void(ModelInstaller::Impl&)> more;
    const char* message;  // null: installs
  };
  // Closes the mailbox as the worker starts, so whatever the worker posts, its finish included,
  // never arrives.
  const auto drop_posts = [](ModelInstaller::Impl& impl) {
    impl.start_thread = [&impl](std::function<void()> body) {
      impl.mailbox->close();
      return std::thread(std::move(body));
    };
  };
  // Throws as thread creation does when the system has no thread to give.
  const auto refuse_thread = [](ModelInstaller::Impl& impl) {
    impl.start_thread = [](std::function<void()>) -> std::thread {
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    };
  };
  const Case cases[] = {
      {"windowless installs", true, false, {}, nullptr},
      {"windowless failure", true, false,
       [](ModelInstaller::Impl& impl) { impl.base_url += "missing/"; },
       "Could not reach the download. Check your connection and try again."},
      {"windowless, finish dropped", true, false, drop_posts, "The download was interrupted."},
      {"window, finish dropped", false, false, drop_posts, "The download was interrupted."},
      {"windowless, thread refused", true, false, refuse_thread, "The download could not be started."},
      {"window, thread refused", false, false, refuse_thread, "The download could not be started."},
      {"window not shown", false, true, {}, "The download window could not be shown."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the models folder and its .partial sibling so no case resumes from the one before.
    fs::remove_all(models_);
    fs::remove_all(models_.string() + ".partial");
    ScriptedInstallDialogs dialogs;
    dialogs.answers = {100, 101};
    dialogs.windowless = c.windowless;
    dialogs.fail_to_show = c.fail_to_show;
    // The run succeeds exactly when the case expects no message.
    EXPECT_EQ(download(dialogs, {}, c.more), c.message == nullptr);
    const auto asked = dialogs.asked();
    if (c.message == nullptr) {
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_TRUE(installed());
    } else {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[1].content, c.message + kKept);
      EXPECT_TRUE(dialogs.logged(std::string("[install] not installed: ") + c.message + "\n"));
    }
  }
}

// The progress sink against a window that only records.
TEST(ProgressSink, ShowsBytesRateAndMinutesLeft) {
  struct Case {
    std::uint64_t done;
    std::uint64_t total;
    double rate;
    const char* text;
    int position;
  };
  // Below 2147483648 bytes the total shows in whole MB, from there in GB with two decimals. At 1
  // MB/s, 30 s left shows 1 min, 60 s and 119 s show 2, and 1 s shows no estimate. The position is
  // done over total in ten-thousandths, 4656 for 1e9 of 2147483647. Done above total shows as
  // total and 10000, and a near-zero rate yields 2147483647 min.
  const Case cases[] = {
      {1'000'000'000, 2'147'483'647, 5e6, "1000 of 2147 MB · 5.0 MB/s · about 4 min left", 4656},
      {1'000'000'000, 2'147'483'648, 0, "1.00 of 2.15 GB · 0.0 MB/s", 4656},
      {70'000'000, 100'000'000, 1e6, "70 of 100 MB · 1.0 MB/s · about 1 min left", 7000},   // 30 s
      {40'000'000, 100'000'000, 1e6, "40 of 100 MB · 1.0 MB/s · about 2 min left", 4000},   // 60 s
      {0, 119'000'000, 1e6, "0 of 119 MB · 1.0 MB/s · about 2 min left", 0},                // 119 s
      {0, 1'000'000, 1e6, "0 of 1 MB · 1.0 MB/s", 0},                                       // 1 s: not above
      {2'000'000, 1'000'000, 1e6, "1 of 1 MB · 1.0 MB/s", 10000},                           // done above total
      {0, 4'000'000'000, 1e-300, "0.00 of 4.00 GB · 0.0 MB/s · about 2147483647 min left", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::ScriptedInstallDialogs dialogs;
    auto window = dialogs.hooks().progress_window();
    win::Run run;
    run.dialog = window.get();
    run.started = true;
    // The same report twice: the window is marked measured only once, and each call sets position
    // and text again.
    progress_sink(run, {c.done, c.total, c.rate, "gemma/model.gguf"});
    progress_sink(run, {c.done, c.total, c.rate, "gemma/model.gguf"});
    EXPECT_EQ(run.text, c.text);
    const Window seen = dialogs.windows()[0];
    EXPECT_EQ(seen.events, (std::vector<std::string>{"measured", "position:" + std::to_string(c.position),
                                                     std::string("text:") + c.text,
                                                     "position:" + std::to_string(c.position),
                                                     std::string("text:") + c.text}));
  }
}

TEST(ProgressSink, LeavesTheWindowAloneWhenThereIsNothingToShow) {
  struct Case {
    const char* name;
    std::uint64_t total;
    bool cancelled;
    bool window;
  };
  // A zero total, a cancelled run or a run with no dialog leaves the text at Starting…, the bar
  // unmeasured and the window with no events.
  const Case cases[] = {{"total 0", 0, false, true}, {"cancelled", 100, true, true}, {"no window", 100, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedInstallDialogs dialogs;
    auto window = dialogs.hooks().progress_window();
    win::Run run;
    run.dialog = c.window ? window.get() : nullptr;
    run.cancelled = c.cancelled;
    progress_sink(run, {50, c.total, 1e6, "x"});
    EXPECT_EQ(run.text, "Starting…");
    EXPECT_FALSE(run.determinate);
    EXPECT_TRUE(dialogs.windows()[0].events.empty());
  }
}

}  // namespace
}  // namespace pimlet::win
