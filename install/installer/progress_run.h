#pragma once

// The progress window of one installation: the per-window record, the start of the installer's
// worker, the window's notifications and the two sinks that the installer's reports arrive in.

#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "install/installer/model_installer.h"

namespace pimlet::platform {
class MainLoop;
class ProgressDialog;
}  // namespace pimlet::platform

namespace pimlet::win {

// The longest content text, in UTF-16 units, the terminating zero included.
inline constexpr std::size_t progress_text_units = 160;

struct Run {
  ModelInstaller* installer = nullptr;  // not owned
  // The leave-out list still being computed; not valid when there is none or it was taken.
  std::future<std::vector<std::string>> left_out;
  platform::ProgressDialog* dialog = nullptr;
  bool finished = false;
  bool ok = false;
  bool cancelled = false;
  bool determinate = false;
  bool started = false;
  std::string message;
  std::string text = "Starting…";

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Waits for a leave-out computation that still runs: it may use what the caller owns.
  ~Run();

  // Starts the installer once the leave-out list is known; polls it without waiting.
  void try_start();
  // Runs what the installer posted. When the worker had ended before and its finish never arrived
  // (a dropped post), the run finishes as failed, so no one waits for it for ever.
  void pump();
};

// Connects the run's installer to this thread and starts its worker, once. When that cannot be
// done the run finishes at once as failed.
void start(Run& run);

enum class ProgressNotification { created, timer, button_clicked, destroyed };

// The window's notifications. For a button click the answer says whether the window may close;
// for the others it is always true.
bool progress_dialog_callback(platform::ProgressDialog& window, ProgressNotification notification, Run& run);

// Runs the installer behind the window under the heading (the timer for a run that waits for its
// leave-out list), or, without a window, pumps its posts here, until the run has finished. The
// loop, when given, keeps running meanwhile. A window that cannot be shown stops the installer
// with `not_shown` as the message.
void run_behind_window(Run& run, platform::ProgressDialog* window, std::string_view heading, bool timer,
                       platform::MainLoop* loop, std::string_view not_shown);

// What the installer's reports and its end do to the run and its window.
void progress_sink(Run& run, const ModelInstallProgress& progress);
void finish_sink(Run& run, bool success, const std::string& message);

// The content text for done of total bytes at the rate: MB up to 2,147,483,647 bytes, GB above,
// and, when more than a second is left, the minutes started. At most 159 UTF-16 units.
std::string progress_text(std::uint64_t done, std::uint64_t total, double bytes_per_second);

}  // namespace pimlet::win
