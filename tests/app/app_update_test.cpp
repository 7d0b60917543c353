// The window's update flow over a stand-in check thread, stand-in download and hand-off, and dialogs
// that record what they show.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "install/installer/sha256.h"
#include "install/update/update_check.h"
#include "install/update/update_staging.h"
#include "install/update/update_swap.h"
#include "platform/download_file.h"
#include "tests/app/held_app_rig.h"
#include "tests/support/download_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/tiny_gguf.h"
#include "tests/support/update_flow_doubles.h"

namespace pimlet::win {
namespace {

namespace fs = std::filesystem;
using test::RecordingMessages;
using test::StandInUpdater;

// Feed base put into PIMLET_UPDATE_URL by default. The first test looks for it verbatim in the
// logged "asking" line and in the feed_base that flow.updater received.
constexpr const char* feed = "https://updates.example/feed/";

// Keeps only each recorded dialog's instruction, in the order shown, so a case can check its whole
// dialog sequence with one vector comparison.
std::vector<std::string> instructions(const RecordingMessages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages.shown) out.push_back(m.instruction);
  return out;
}

// Builds the options at construction but leaves them unstarted, so a test can still edit paths or
// update calls before start() moves them into the App.
struct UpdateFlow {
  // feed_env is the first member, so the variable is set before the held options are built; with
  // std::nullopt the run has no feed, as WithoutAFeedNothingIsAsked expects.
  explicit UpdateFlow(bool automation, std::optional<std::string> feed_base = feed)
      : feed_env("PIMLET_UPDATE_URL", std::move(feed_base)) {
    App::Options o = held.options(automation);
    // Routes update calls and dialogs to this flow's updater and recorder. A test that changes
    // updater.folder_ok afterwards fetches calls() again so the options carry it.
    o.update = updater.calls();
    o.message = messages.function();
    options = std::move(o);
  }
  // Moves the options out, so it is called once and only after every option edit.
  App& start() { return held.start(std::move(*options)); }
  // Runs the loop until the check's answer has been handled.
  bool answered() {
    // True once update_checking() is false again. It is false when the loop stopped before the
    // check ended.
    return held.run_until([this] { return !held.app->update_checking(); });
  }

  test::ScopedEnv feed_env;
  StandInUpdater updater;
  RecordingMessages messages;
  std::optional<App::Options> options;
  HeldApp held;  // last: the App goes before the stand-ins it calls
};

// A request made while a check runs does not start another. Two requests are counted, but there is
// one check, one "asking" line and one dialog.
TEST(UpdateFlowTest, TwoRequestsInARowStartOneCheck) {
  UpdateFlow flow(false);
  testing::internal::CaptureStderr();
  App& app = flow.start();
  // The answer is chosen before the request, so flow.updater has it ready when the check asks.
  flow.updater.next = test::update_answer("");
  app.on_menu_command(11);
  app.on_menu_command(11);  // the running check answers for this one
  EXPECT_EQ(flow.updater.checks, 1);
  EXPECT_EQ(app.counters().updates, 2u);
  EXPECT_EQ(flow.updater.feed_base, feed);
  EXPECT_TRUE(app.update_checking());
  ASSERT_TRUE(flow.answered());
  const std::string err = testing::internal::GetCapturedStderr();

  // Searching again from one past the first "asking" line shows it was logged only once.
  const std::size_t asking = err.find(std::string("[update] asking ") + feed + "\n");
  EXPECT_NE(asking, std::string::npos) << err;
  EXPECT_EQ(err.find("[update] asking", asking + 1), std::string::npos) << err;
  EXPECT_NE(err.find("[update] up to date\n"), std::string::npos) << err;
  ASSERT_EQ(flow.messages.shown.size(), 1u);
  EXPECT_EQ(flow.messages.shown[0].instruction, "Pimlet is up to date");
  EXPECT_EQ(flow.messages.shown[0].content, "This is Hollowmere 0.1.33 (34), the newest there is.");
  EXPECT_EQ(flow.messages.shown[0].buttons, std::vector<std::int32_t>{1});

  // Answered: the next request checks again.
  flow.updater.next = test::update_answer("The update list could not be read.");
  // The earlier capture ended when it was read, so the second check's log needs a new one.
  testing::internal::CaptureStderr();
  // The direct entry point starts a second check, so an answered check does not block later
  // requests.
  app.check_for_updates();
  EXPECT_EQ(flow.updater.checks, 2);
  ASSERT_TRUE(flow.answered());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[update] The update list could not be read.\n"),
            std::string::npos);
  ASSERT_EQ(flow.messages.shown.size(), 2u);
  EXPECT_EQ(flow.messages.shown[1].instruction, "Could not check for updates");
  EXPECT_EQ(flow.messages.shown[1].content, "The update list could not be read.");
  EXPECT_TRUE(flow.messages.shown[1].error);
}

// Without a feed, flow.updater is never called in either mode. Automation writes the reason to
// stderr under its prefix instead of showing a dialog.
TEST(UpdateFlowTest, WithoutAFeedNothingIsAsked) {
  const std::string text =
      "This is Hollowmere 0.1.33 (34). It was built without an update feed, so it cannot look for a newer version.";
  // Each mode still counts the request in counters().updates.
  for (const bool automation : {true, false}) {
    SCOPED_TRACE(automation);
    UpdateFlow flow(automation, std::nullopt);
    testing::internal::CaptureStderr();
    App& app = flow.start();
    app.on_menu_command(11);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(flow.updater.checks, 0);
    EXPECT_FALSE(app.update_checking());
    EXPECT_EQ(app.counters().updates, 1u);
    EXPECT_EQ(err.find("[update] asking"), std::string::npos) << err;
    if (automation) {
      EXPECT_NE(err.find("Native preview: automation: Updates are not set up in this build: " + text + "\n"),
                std::string::npos)
          << err;
      EXPECT_TRUE(flow.messages.shown.empty());
    } else {
      ASSERT_EQ(flow.messages.shown.size(), 1u);
      EXPECT_EQ(flow.messages.shown[0].instruction, "Updates are not set up in this build");
      EXPECT_EQ(flow.messages.shown[0].content, text);
    }
  }
}

// An offer and what the user's answer, the folder test, the download and the hand-off make of it.
TEST(UpdateFlowTest, AnOfferAndItsOutcomes) {
  // One row per outcome. Each row holds the dialog answer, folder test and install override, the
  // download and hand-off results, then the expected instructions, call counts, quitting and an
  // optional log line.
  const struct {
    const char* name;
    bool automation;
    std::int32_t answer;
    std::optional<bool> folder_ok;  // empty: the updater's own test
    const char* install;
    bool download_ok, hand_off_ok;
    std::vector<std::string> shown;
    int downloads, hand_offs;
    bool quits;
    const char* logged;
  } cases[] = {
      {"automation only logs", true, 110, true, nullptr, true, true, {}, 0, 0, false, nullptr},
      {"later", false, 111, true, nullptr, true, true, {"Pimlet 0.1.34 is available"}, 0, 0, false, nullptr},
      {"the root folder",
       false,
       110,
       std::nullopt,
       "/",
       true,
       true,
       {"Pimlet 0.1.34 is available", "Pimlet cannot update itself from here"},
       0,
       0,
       false,
       "[update] refusing: / is a folder Pimlet does not own\n"},
      {"a folder it does not own",
       false,
       110,
       false,
       nullptr,
       true,
       true,
       {"Pimlet 0.1.34 is available", "Pimlet cannot update itself from here"},
       0,
       0,
       false,
       nullptr},
      {"download fails", false, 110, true, nullptr, false, true, {"Pimlet 0.1.34 is available"}, 1, 0, false, nullptr},
      {"hand-off fails",
       false,
       110,
       true,
       nullptr,
       true,
       false,
       {"Pimlet 0.1.34 is available", "The update could not be applied"},
       1,
       1,
       false,
       nullptr},
      {"hand-off works", false, 110, true, nullptr, true, true, {"Pimlet 0.1.34 is available"}, 1, 1, true, nullptr},
  };
  // Each case builds a fresh flow, so the download and hand-off counts start at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFlow flow(c.automation);
    flow.updater.folder_ok = c.folder_ok;
    flow.options->update = flow.updater.calls();
    // Only the root-folder case sets exe_dir to "/". It leaves folder_ok empty, so the updater's
    // own folder test refuses it and logs why.
    if (c.install) flow.options->paths.exe_dir = c.install;
    // Read before start() moves the options away.
    const fs::path install = flow.options->paths.exe_dir;
    const fs::path data = flow.options->paths.data_dir;
    flow.updater.download_ok = c.download_ok;
    flow.updater.hand_off_ok = c.hand_off_ok;
    flow.messages.answer = c.answer;
    testing::internal::CaptureStderr();
    App& app = flow.start();
    // Offers 0.1.34 build 35 over the running 0.1.33 (34).
    flow.updater.next = test::update_offer("0.1.34", "35");
    app.on_menu_command(11);
    ASSERT_TRUE(flow.answered());
    // The quit after a working hand-off can land on a later loop turn than the answer, so the loop
    // runs on until it shows.
    if (c.quits) {
      EXPECT_TRUE(flow.held.run_until([&] { return app.quitting(); }));
    }
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("[update] 0.1.34 (build 35) is available\n"), std::string::npos) << err;
    EXPECT_EQ(instructions(flow.messages), c.shown);
    EXPECT_EQ(flow.updater.downloads, c.downloads);
    EXPECT_EQ(flow.updater.hand_offs, c.hand_offs);
    EXPECT_EQ(app.quitting(), c.quits);
    if (c.quits) {
      EXPECT_EQ(app.exit_code(), 0);
    }
    if (c.logged) {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
    // Whenever a dialog is shown, the first one is the offer with the buttons 110 and 111.
    if (!flow.messages.shown.empty()) {
      const auto& offer = flow.messages.shown[0];
      EXPECT_EQ(offer.buttons, (std::vector<std::int32_t>{110, 111}));
      // rfind from position 0 matches only a prefix of the offer text.
      EXPECT_EQ(offer.content.rfind("You have 0.1.33. Only the parts that actually changed are downloaded", 0), 0u);
    }
    if (c.downloads > 0) {
      // The new version is staged beside the installed one; the swap script works in the data folder.
      EXPECT_EQ(flow.updater.install, install);
      // For example, an exe_dir of /x/Pimlet gives /x/Pimlet.update as the staged folder.
      EXPECT_EQ(flow.updater.staged, install.parent_path() / (install.filename().string() + ".update"));
    }
    if (c.hand_offs > 0) {
      EXPECT_EQ(flow.updater.work, data / "update");
    }
  }
}

// The updater's own download on the jar's loop: the file is refused until a timer of the loop, set
// before the download, lets it through, so the update arrives only if the loop ran meanwhile.
TEST(UpdateFlowTest, TheDownloadKeepsTheLoopRunning) {
  UpdateFlow flow(false);
  // Without the download call, the App uses the updater's own download against the local server.
  flow.options->update.download = nullptr;
  flow.messages.answer = 110;  // "Install and Restart"
  // The served folder holds the file the manifest names.
  const fs::path served = flow.options->paths.data_dir / "feed";
  const std::string program = "#!/bin/sh\necho new\n";
  test::AppHostFolder::write_text(served / "pimlet", program);
  test::DownloadServer server(served);
  // Every request gets a 503 until the fault is cleared, so the download must retry.
  server.set_fault("pimlet", {test::DownloadServer::Fault::status, 0, 503});
  // The manifest carries the served file's size and SHA-256, so the download can check what it
  // fetched.
  Sha256 hasher;
  hasher.add(program.data(), program.size());
  auto result = test::update_offer("0.1.34", "35");
  result->offer->base_url = server.base_url();
  result->offer->manifest =
      nlohmann::json{{"payload", "app"},
                     {"files", {{{"path", "pimlet"}, {"bytes", program.size()}, {"sha256", hasher.finish_hex()}}}}}
          .dump();
  flow.updater.next = std::move(result);
  // Built from exe_dir plus ".update", the same place as in the outcome cases. It is removed at
  // the end.
  const fs::path staged = fs::path(flow.options->paths.exe_dir.string() + ".update");
  testing::internal::CaptureStderr();
  App& app = flow.start();
  bool fired = false;
  // The fault goes only after the first request met it, however slowly the download starts.
  std::function<void()> clear_fault = [&] {
    fired = true;
    if (server.count("pimlet") == 0) {
      // No request has met the fault yet, so the timer is re-armed for another 100 ms.
      flow.held.rig.loop.add_timeout(100, clear_fault);
      return;
    }
    server.set_fault("pimlet", {});
  };
  // Armed before the check starts. It fires only if the loop keeps turning while the download
  // waits.
  flow.held.rig.loop.add_timeout(300, clear_fault);
  app.check_for_updates();
  ASSERT_TRUE(flow.answered());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fired);
  EXPECT_EQ(flow.updater.hand_offs, 1) << err;
  // At least the refused request plus the retry that got the file.
  EXPECT_GE(server.count("pimlet"), 2u);
  // The staged program keeps its execute permission.
  EXPECT_TRUE(platform::is_startable_program((staged / "pimlet").c_str()));
  fs::remove_all(staged);
}

// The program that hands off a swap whose every folder move is refused, then ends.
TEST(UpdateFlowTest, RefusedSwapChild) {
  // Only meaningful when run_self starts it from AnUpdateThatCouldNotBeAppliedIsToldOnce with the
  // three PIMLET_TEST_ paths set.
  if (!test::in_child()) GTEST_SKIP() << "runs only as a child of the update flow tests";
  platform::SwapFaults faults;
  // Both the exchange and the move aside fail with EXDEV, so no way of putting the new folder in
  // place works.
  faults.exchange = EXDEV;
  faults.aside = EXDEV;
  // Succeeds once the swap is handed off; the refusal happens in the swap after this process ends.
  ASSERT_TRUE(hand_off_update_swap(std::getenv("PIMLET_TEST_STAGED"), std::getenv("PIMLET_TEST_INSTALL"),
                                   std::getenv("PIMLET_TEST_WORK"), faults));
}

TEST(UpdateFlowTest, AnUpdateThatCouldNotBeAppliedIsToldOnce) {
  // The pid in the name keeps parallel runs of the test apart.
  const fs::path root = fs::temp_directory_path() / ("pimlet-unapplied-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path install = root / "Pimlet";
  const fs::path staged = root / "Pimlet.update";
  const fs::path data = root / "data";
  for (const fs::path& folder : {install, staged}) {
    // Both folders carry the install marker, like a real install and its staged copy.
    test::AppHostFolder::write_text(folder / kInstallMarker, "Pimlet\n");
    // The script writes "started" beside itself, so that file in the install folder shows which
    // version was started.
    test::AppHostFolder::write_text(folder / "pimlet", "#!/bin/sh\necho started > \"$(dirname -- \"$0\")/started\"\n");
    fs::permissions(folder / "pimlet", fs::perms::owner_all, fs::perm_options::add);
  }
  // The real swap, refused: it starts the installed version again once the child has ended.
  const test::ChildResult child =
      test::run_self({"--gtest_filter=UpdateFlowTest.RefusedSwapChild"},
                     {{"PIMLET_TEST_STAGED", staged.string()},
                      {"PIMLET_TEST_INSTALL", install.string()},
                      {"PIMLET_TEST_WORK", (data / "update").string()}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // Polls for up to 400 × 25 ms, which is 10 s, since the swap restarts the app asynchronously.
  for (int i = 0; i < 400 && !fs::exists(install / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(install / "started"));

  // The reason the swap reports when the move aside is refused. Both the log and the dialog must
  // quote it.
  const std::string reason = "could not move the installed app aside; it stays";
  // Two starts share one data folder. The first reports the failure; the second must stay silent,
  // so the report is used up.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the next start" : "the one after");
    UpdateFlow flow(false);
    // Points at the folder where the swap left its report and log.
    flow.options->paths.data_dir = data;
    testing::internal::CaptureStderr();
    flow.start();
    int turns = 0;
    // Waits for a dialog or 20 loop checks, so the silent second start still ends.
    flow.held.run_until([&] { return !flow.messages.shown.empty() || ++turns > 20; });
    const std::string err = testing::internal::GetCapturedStderr();
    if (!first) {
      EXPECT_TRUE(flow.messages.shown.empty());
      EXPECT_EQ(err.find("was not applied"), std::string::npos) << err;
      continue;
    }
    EXPECT_NE(err.find("[update] the last update was not applied: " + reason + "\n"), std::string::npos) << err;
    ASSERT_EQ(flow.messages.shown.size(), 1u);
    EXPECT_EQ(flow.messages.shown[0].instruction, "The update could not be applied");
    EXPECT_EQ(flow.messages.shown[0].content,
              "The new version was downloaded, but it could not be put in place of this one: " + reason +
                  ".\n\nThis is still Pimlet 0.1.33. What happened is in " + (data / "update" / "apply-update.log").string() +
                  ".");
    EXPECT_TRUE(flow.messages.shown[0].error);
  }
  // Removes the install, staged and data folders made above.
  fs::remove_all(root);
}

// An answer arriving after quit() shows no dialog and logs no offer, yet the check still counts as
// ended.
TEST(UpdateFlowTest, AnAnswerAfterQuittingBeganShowsNothing) {
  UpdateFlow flow(false);
  testing::internal::CaptureStderr();
  App& app = flow.start();
  flow.updater.next = test::update_offer("0.1.34", "35");
  app.check_for_updates();
  // Quits before the loop has had a turn to deliver the answer.
  app.quit(0);
  ASSERT_TRUE(flow.answered());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flow.messages.shown.empty());
  EXPECT_EQ(err.find("is available"), std::string::npos) << err;
  EXPECT_FALSE(app.update_checking());
}

TEST(UpdateFlowTest, AnAnswerForAnAppThatIsGoneIsFreedUnread) {
  UpdateFlow flow(false);
  testing::internal::CaptureStderr();
  flow.start();
  flow.held.app->check_for_updates();  // no result chosen: the stand-in keeps the post
  // flow.updater holds exactly one undelivered post.
  ASSERT_EQ(flow.updater.held.size(), 1u);
  // Quitting first, then releasing the held loader under its mutex, lets the loader thread finish.
  flow.held.app->quit(0);
  {
    // The loader may end now; it is joined before the App goes.
    const std::lock_guard lock(flow.held.mutex);
    flow.held.released = true;
  }
  flow.held.changed.notify_all();
  while (flow.held.app->loader_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The App is destroyed while the post that carries its answer is still held.
  flow.held.app.reset();
  // The loop still runs the post; the record is dropped there (the leak check sees it freed).
  EXPECT_TRUE(flow.updater.held[0]->post(test::update_offer("0.1.34", "35")));
  int turns = 0;
  // Five turns give the loop time to run the post and drop its record.
  flow.held.run_until([&] { return ++turns > 5; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("is available"), std::string::npos) << err;
  EXPECT_TRUE(flow.messages.shown.empty());
}

}  // namespace
}  // namespace pimlet::win
