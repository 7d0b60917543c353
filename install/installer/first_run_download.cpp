/*
 * Runs the first-run model download as a loop. A welcome states the download size, the installer
 * then runs behind a progress window, and a failure brings a dialog that offers another try.
 * Through FirstRunHooks a caller can replace the dialogs, the log sink, the window, the sleep lock
 * and the automation check; this machine's versions are the defaults. The list of paths to leave
 * out is worked out on a thread while the welcome is shown and is stored in the Run as a future.
 */
#include "install/installer/first_run_download.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "app/automation.h"
#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "install/installer/progress_run.h"
#include "install/model_locator.h"
#include "platform/progress_dialog.h"
#include "platform/sleep_inhibitor.h"

namespace pimlet::win {

namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

constexpr std::int32_t kDownload = 100;
constexpr std::int32_t kQuit = 101;
constexpr std::int32_t kTryAgain = 102;

constexpr const char* kHeading = "Downloading. This happens only once.";
constexpr const char* kNotShown = "The download window could not be shown.";

class Log {
 public:
  explicit Log(const FirstRunHooks& hooks) : sink_(hooks.log) {}
  // The arguments are walked twice, once to measure and once to format, so a copy is taken before
  // the first walk consumes them; the formatting call is given one extra byte for the terminating
  // null.
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    // Without a sink each line goes to standard error and is flushed at once.
    if (sink_) {
      sink_(line);
    } else {
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }

 private:
  std::function<void(const std::string&)> sink_;
};

List leave_out_list(const LeaveOutFunction& function, const Log& log) {
  try {
    // Any exception from the function becomes an empty list, so a failure leaves nothing out
    // instead of ending the download.
    return function();
  } catch (const std::exception& error) {
    log("[install] no choice among alternatives: %s\n", error.what());
  } catch (...) {
    log("[install] no choice among alternatives\n");
  }
  return {};
}

// Runs beside the welcome. Where no thread can be had it runs here and now instead.
std::future<List> start_leave_out(const LeaveOutFunction& function, const Log& log) {
  try {
    // The function and the logger are copied into the task, so the task does not depend on the
    // caller's objects.
    return std::async(std::launch::async, [function, log] { return leave_out_list(function, log); });
  } catch (const std::system_error&) {
    // std::async throws this when no thread can be started; the list is then worked out on this
    // thread and delivered through a future that is already satisfied.
    std::promise<List> done;
    done.set_value(leave_out_list(function, log));
    return done.get_future();
  }
}

std::int32_t ask(const FirstRunHooks& hooks, std::string_view instruction, std::string_view content,
                 const std::vector<MessageButton>& buttons) {
  if (hooks.ask) return hooks.ask(instruction, content, buttons);
  // Without an ask hook the ordinary message form is used, not the error form.
  return show_message(instruction, content, buttons, false);
}

// Example: the e4b profile quotes about 7 GB; every other profile quotes 10 GB.
std::string welcome_text(MacModel profile) {
  return std::string(
             "Thank you for using this software. You rock!\n\nPimlet thinks, listens and speaks entirely on this PC, "
             "and that takes a lot of data: about ") +
         (profile == MacModel::e4b ? "7" : "10") +
         " GB, downloaded once.\n\nAfter this, nothing leaves your machine. No analytics, no pings. Pull the plug "
         "and he still works, and you are welcome to watch the traffic and see for yourself.\n\nPress Download and "
         "relax while it arrives.";
}

}  // namespace

bool first_run_download(const fs::path& models, MacModel profile, const fs::path& other,
                        const LeaveOutFunction& leave_out, const FirstRunHooks& hooks) {
  const Log log(hooks);
  for (;;) {
    // The base is asked for again on each try, and without one no download is offered.
    const std::string base = models_download_base();
    if (base.empty()) return false;
    // A hook value overrides the process's automation setting; in automation no dialog is shown at
    // all.
    if (hooks.automation.value_or(automation_enabled())) {
      log("[install] automation: models missing, first-run download from %s not offered\n", base.c_str());
      return false;
    }
    // A fresh Run for each try, so a retry starts without the previous attempt's state.
    Run run;
    if (leave_out) run.left_out = start_leave_out(leave_out, log);
    // Declining returns here; the Run waits for the list on its way out.
    if (ask(hooks, "Welcome to Hollowmere", welcome_text(profile), {{kDownload, "Download"}, {kQuit, "Quit"}}) !=
        kDownload) {
      return false;
    }

    std::optional<ModelInstaller> installer;
    // An empty other folder is passed on as an empty string.
    installer.emplace(base, models.string(), profile, other.empty() ? std::string() : other.string());
    if (hooks.log) installer->impl().log = hooks.log;
    if (hooks.prepare) hooks.prepare(*installer);
    run.installer = &*installer;
    {
      // The sleep lock and the window live only in this block, so both are released before the
      // installer is destroyed.
      std::optional<platform::SleepInhibitor> awake;
      if (hooks.keep_awake) awake.emplace("Pimlet", "Downloading the models");
      std::unique_ptr<platform::ProgressDialog> window =
          hooks.progress_window ? hooks.progress_window() : platform::open_progress_dialog();
      run_behind_window(run, window.get(), kHeading, true, hooks.loop, kNotShown);
    }
    // The installer is destroyed and the Run's pointer to it is cleared before the result is read,
    // so the Run never points at a destroyed installer.
    installer.reset();
    run.installer = nullptr;

    if (run.ok) return true;
    log("[install] not installed: %s\n", run.cancelled ? "cancelled" : run.message.c_str());
    // A cancel ends without a dialog; only a failure offers another try, and Try Again goes round
    // the loop and shows the welcome again.
    if (run.cancelled) return false;
    const std::string content =
        (run.message.empty() ? std::string("The download was interrupted.") : run.message) +
        "\n\nNothing was installed, and what already arrived is kept: trying again picks up where it stopped.";
    if (ask(hooks, "The download did not finish", content, {{kTryAgain, "Try Again"}, {kQuit, "Quit"}}) != kTryAgain) {
      return false;
    }
  }
}

}  // namespace pimlet::win
