// The window's side of the self-updater: "Check for Updates…", the answer of the check thread, and on
// request the download, the swap hand-off and the quit that lets the swap run.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/show_message.h"
#include "install/update/update_check.h"
#include "install/update/update_staging.h"
#include "install/update/update_swap.h"
#include "install/update_feed.h"
#include "platform/main_loop.h"
#include "platform/terminal.h"

namespace pimlet::win {
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t button_ok = 1;
constexpr std::int32_t button_install = 110;
constexpr std::int32_t button_later = 111;

std::string this_version() { return std::string("This is Hollowmere ") + kAppVersion + " (" + kAppBuild + ")"; }

// The sibling folder the new version is staged in: "<install>.update".
fs::path staged_folder(const fs::path& install) {
  fs::path folder = install.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
  fs::path name = folder.filename();
  name += ".update";
  return folder.parent_path() / name;
}

}  // namespace

std::int32_t App::message(std::string_view instruction, std::string_view content,
                          const std::vector<MessageButton>& buttons, bool error) {
  if (options_.message) return options_.message(instruction, content, buttons, error);
  return show_message(instruction, content, buttons, error);
}

void App::tell_unapplied_update() {
  // Said where someone sees it: a start by the swap itself, with no window and no terminal, leaves
  // the reason for the next start.
  if (!options_.message && !options_.windowed && !platform::stderr_is_terminal()) return;
  const fs::path work = options_.paths.data_dir / "update";
  const std::optional<std::string> reason = take_unapplied_update(work);
  if (!reason) return;
  std::fprintf(stderr, "[update] the last update was not applied: %s\n", reason->c_str());
  if (automation_) return;
  const std::string content = "The new version was downloaded, but it could not be put in place of this one: " +
                              *reason + ".\n\nThis is still Pimlet " + kAppVersion + ". What happened is in " +
                              (work / "apply-update.log").string() + ".";
  std::weak_ptr<App*> alive = alive_;
  // After the start, on the loop, like any other dialog.
  loop_.post([alive, content] {
    const auto app = alive.lock();
    if (app && !(*app)->quitting_) (*app)->message("The update could not be applied", content, {{button_ok, "OK"}}, true);
  });
}

void App::check_for_updates() {
  ++counters_.updates;
  const std::string base = update_feed_base();
  if (base.empty()) {
    const std::string text =
        this_version() + ". It was built without an update feed, so it cannot look for a newer version.";
    if (automation_) {
      std::fprintf(stderr, "Native preview: automation: Updates are not set up in this build: %s\n", text.c_str());
    } else {
      message("Updates are not set up in this build", text, {{button_ok, "OK"}}, false);
    }
    return;
  }
  // The running check answers for this request too.
  if (update_checking_) return;
  update_checking_ = true;
  std::fprintf(stderr, "[update] asking %s\n", base.c_str());

  auto args = std::make_unique<UpdateCheckArgs>();
  args->feed_base = base;
  std::weak_ptr<App*> alive = alive_;
  // The check may outlive the App and the loop: a result for an App that is gone is freed unread.
  args->post = [post = loop_.poster(), alive](std::unique_ptr<UpdateCheckResult> result) {
    auto shared = std::make_shared<std::unique_ptr<UpdateCheckResult>>(std::move(result));
    return post([alive, shared] {
      if (const auto app = alive.lock()) (*app)->on_update_result(std::move(*shared));
    });
  };
  if (options_.update.start_check) {
    options_.update.start_check(std::move(args));
  } else {
    std::thread(update_check_thread, std::move(args)).detach();
  }
}

void App::on_update_result(std::unique_ptr<UpdateCheckResult> result) {
  // Cleared only once the answer has been handled: a request made while its dialogs are open starts
  // no second check. The record is freed on every way out.
  struct Done {
    bool& checking;
    ~Done() { checking = false; }
  } done{update_checking_};
  if (!result || quitting_) return;

  if (result->offer) {
    const UpdateInfo& offer = *result->offer;
    std::fprintf(stderr, "[update] %s (build %s) is available\n", offer.app_version.c_str(), offer.app_build.c_str());
    if (automation_) return;
    const std::string content =
        std::string("You have ") + kAppVersion +
        ". Only the parts that actually changed are downloaded, so this is usually quick.\n\nPimlet closes and opens "
        "again by himself. Your pet, his memories and the models on this PC are left alone.";
    const std::int32_t answer = message("Pimlet " + offer.app_version + " is available", content,
                                        {{button_install, "Install and Restart"}, {button_later, "Later"}}, false);
    // The dialog runs a nested loop: the App may have begun to quit meanwhile.
    if (answer != button_install || quitting_) return;

    const fs::path install = options_.paths.exe_dir;
    const bool replaceable = options_.update.folder_is_replaceable ? options_.update.folder_is_replaceable(install)
                                                                   : app_folder_is_replaceable(install);
    if (!replaceable) {
      std::fprintf(stderr, "[update] refusing: %s is a folder Pimlet does not own\n", install.string().c_str());
      message("Pimlet cannot update itself from here",
              "Pimlet is running from " + install.string() +
                  ", which is a folder that holds your own files too. Updating replaces the whole folder, so it "
                  "will not do that here.\n\nMove Pimlet into a folder of its own -- a Pimlet folder inside this one "
                  "is enough -- and open it from there.",
              {{button_ok, "OK"}}, true);
      return;
    }
    const fs::path staged = staged_folder(install);
    const fs::path work = options_.paths.data_dir / "update";
    bool downloaded = false;
    if (options_.update.download) {
      downloaded = options_.update.download(offer, install, staged);
    } else {
      // Behind its progress window, with the window's loop kept running: the jar, its timers and
      // its posts go on while the update arrives.
      FirstRunHooks hooks;
      hooks.loop = &loop_;
      hooks.ask = [this](std::string_view instruction, std::string_view content,
                         const std::vector<MessageButton>& buttons) {
        return message(instruction, content, buttons, false);
      };
      downloaded = download_update(offer, install, staged, hooks);
    }
    // A failed download has told the user itself; a quit asked for meanwhile wins over the swap.
    if (!downloaded || quitting_) return;
    const bool handed_off = options_.update.hand_off ? options_.update.hand_off(staged, install, work)
                                                     : hand_off_update_swap(staged, install, work);
    if (handed_off) {
      // The swap script waits for this process to end.
      post_quit(0);
    } else {
      message("The update could not be applied",
              "The new version is downloaded, but Pimlet could not start the step that swaps it in. Nothing was "
              "changed.",
              {{button_ok, "OK"}}, true);
    }
    return;
  }

  const std::string text = result->error.empty() ? "up to date" : result->error;
  std::fprintf(stderr, "[update] %s\n", text.c_str());
  if (automation_) return;
  if (!result->error.empty()) {
    message("Could not check for updates", result->error, {{button_ok, "OK"}}, true);
  } else {
    message("Pimlet is up to date", this_version() + ", the newest there is.", {{button_ok, "OK"}}, false);
  }
}

}  // namespace pimlet::win
