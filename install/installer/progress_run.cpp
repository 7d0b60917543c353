/*
 * Drives one installation from a progress window or, without a window, from a wait loop on the
 * calling thread. A Run holds the window, the state flags and the leave-out future. start gives
 * the installer sinks that write into the Run and watches the mailbox's wake descriptor, so pump
 * runs each posted report on this thread. finish_sink ends a run by marking it finished and
 * clicking the window's button, which the click handler then lets close. A timer also pumps, which
 * catches a worker whose end never arrived.
 */
#include "install/installer/progress_run.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>

#include "install/installer/installer_impl.h"
#include "install/installer/installer_mailbox.h"
#include "platform/fd_wait.h"
#include "platform/main_loop.h"
#include "platform/progress_dialog.h"

namespace pimlet::win {

namespace {

// Used when start fails before the installer holds a mailbox.
constexpr const char* kNoMailbox = "Could not reach the download. Check your connection and try again.";
// The platform refused the worker thread: the run ends as failed instead of taking the process down.
constexpr const char* kNoWorker = "The download could not be started.";
// The worker ended without its finish reaching this thread.
constexpr const char* kInterrupted = "The download was interrupted.";

// Totals above this many bytes are shown in GB; totals at or below it are shown in MB.
constexpr std::uint64_t mb_limit = 2147483647;

// The text cut to at most `units` UTF-16 units, never inside a character.
std::string cut_to_units(const std::string& text, std::size_t units) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. A four-byte character needs a surrogate pair, so it
    // weighs two units: "é" is 2 bytes and 1 unit, while an emoji is 4 bytes and 2 units.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t weight = length == 4 ? 2 : 1;
    // The loop stops before a character that would pass the limit or whose bytes run past the end,
    // so no partial character is kept.
    if (count + weight > units || i + length > text.size()) break;
    count += weight;
    i += length;
  }
  return text.substr(0, i);
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, double bytes_per_second) {
  // Clamped so that total - d cannot wrap when done runs past total.
  const std::uint64_t d = done < total ? done : total;
  const double left = bytes_per_second > 0 ? static_cast<double>(total - d) / bytes_per_second : 0;
  char buffer[256];
  if (total > mb_limit) {
    std::snprintf(buffer, sizeof buffer, "%.2f of %.2f GB · %.1f MB/s", static_cast<double>(d) / 1e9,
                  static_cast<double>(total) / 1e9, bytes_per_second / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f of %.0f MB · %.1f MB/s", static_cast<double>(d) / 1e6,
                  static_cast<double>(total) / 1e6, bytes_per_second / 1e6);
  }
  std::string text = buffer;
  if (left > 1 && !text.empty()) {
    // A crawling rate could give more minutes than an int holds.
    const double minutes = std::floor(left / 60) + 1;
    const int shown = minutes >= INT_MAX ? INT_MAX : static_cast<int>(minutes);
    std::snprintf(buffer, sizeof buffer, " · about %d min left", shown);
    text += buffer;
  }
  // One unit is kept back for the terminating zero that progress_text_units counts.
  return cut_to_units(text, progress_text_units - 1);
}

Run::~Run() {
  if (left_out.valid()) left_out.wait();
}

void Run::try_start() {
  if (started || cancelled) return;
  if (left_out.valid()) {
    // Polls with a zero wait, so the window's timer keeps calling back until the list is ready.
    if (left_out.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::vector<std::string> list = left_out.get();
    installer->set_left_out(list);
  }
  started = true;
  start(*this);
}

void Run::pump() {
  if (installer == nullptr) return;
  const auto mailbox = installer->mailbox();
  if (!mailbox) return;
  // Read before the queue is run: every post the worker made came before it ended.
  const bool ended = installer->impl().worker_ended.load();
  mailbox->dispatch();
  // Only an end that dispatch did not already finish counts as interrupted.
  if (ended && !finished) finish_sink(*this, false, kInterrupted);
}

void start(Run& run) {
  ModelInstaller& installer = *run.installer;
  // Either flag makes a repeated call do nothing.
  if (installer.impl().worker.joinable() || installer.impl().started) return;
  const bool started =
      installer.start([&run](const ModelInstallProgress& progress) { progress_sink(run, progress); },
                      [&run](bool success, const std::string& message) { finish_sink(run, success, message); });
  if (!started) {
    // A held mailbox means start got past making it, so the thread was refused. No mailbox means
    // the wake signal could not be made.
    finish_sink(run, false, installer.mailbox() ? kNoWorker : kNoMailbox);
    return;
  }
  // From here on, posts run as soon as the descriptor becomes readable, not only on the timer.
  if (run.dialog != nullptr) run.dialog->watch(installer.mailbox()->wake_fd(), [&run] { run.pump(); });
}

bool progress_dialog_callback(platform::ProgressDialog& window, ProgressNotification notification, Run& run) {
  switch (notification) {
    case ProgressNotification::created:
      run.dialog = &window;
      run.try_start();
      return true;
    case ProgressNotification::timer:
      run.try_start();
      // The wake descriptor normally runs the posts; the timer also catches a worker whose end
      // never arrived.
      if (run.started && !run.finished) run.pump();
      return true;
    case ProgressNotification::button_clicked:
      // The click that finish_sink makes arrives here, so a finished run lets the window close.
      if (run.finished) return true;
      // The run has not started yet, so it ends as cancelled and the window closes with no worker
      // to stop.
      if (!run.started) {
        run.finished = true;
        run.cancelled = true;
        return true;
      }
      // A second click while stopping keeps the window open until the worker's end is dispatched.
      if (run.cancelled) return false;
      run.cancelled = true;
      window.enable_button(false);
      run.text = "Stopping…";
      window.set_text(run.text);
      run.installer->cancel();
      // The window stays open; finish_sink clicks again once the worker's end arrives.
      return false;
    case ProgressNotification::destroyed:
      run.dialog = nullptr;
      return true;
  }
  return true;
}

namespace {

constexpr const char* kTitle = "Hollowmere";

// Without a window: the list is waited for, then the installer's posts are run here until it ends.
void run_windowless(Run& run, platform::MainLoop* loop) {
  if (run.left_out.valid()) {
    std::vector<std::string> list = run.left_out.get();
    run.installer->set_left_out(list);
  }
  run.started = true;
  start(run);
  const auto mailbox = run.installer->mailbox();
  // With no mailbox, start has already called finish_sink.
  if (!mailbox) return;  // start finished the run already
  if (loop == nullptr) {
    while (!run.finished) {
      // The wait is bounded by the timer period, so pump still runs when no wake comes.
      platform::wait_readable(mailbox->wake_fd(), platform::ProgressDialog::timer_ms);
      run.pump();
    }
    return;
  }
  // The posts arrive through the loop, whose other sources go on meanwhile; a tick also catches a
  // worker whose end never arrived.
  const std::uint32_t watch = loop->watch_readable(mailbox->wake_fd(), [&run] { run.pump(); });
  std::uint32_t tick = 0;
  // The timeout re-arms itself after each pump until the run ends. tick is zero once a timeout has
  // fired, so the cancel below names either the pending timeout or zero.
  std::function<void()> arm = [&] {
    tick = loop->add_timeout(platform::ProgressDialog::timer_ms, [&] {
      tick = 0;
      run.pump();
      if (!run.finished) arm();
    });
  };
  arm();
  while (!run.finished) loop->iterate();
  loop->cancel(watch);
  loop->cancel(tick);
}

}  // namespace

void run_behind_window(Run& run, platform::ProgressDialog* window, std::string_view heading, bool timer,
                       platform::MainLoop* loop, std::string_view not_shown) {
  if (window == nullptr) {
    run_windowless(run, loop);
    return;
  }
  platform::ProgressDialog::Handlers handlers;
  handlers.created = [&] { progress_dialog_callback(*window, ProgressNotification::created, run); };
  handlers.timer = [&] { progress_dialog_callback(*window, ProgressNotification::timer, run); };
  handlers.clicked = [&] { return progress_dialog_callback(*window, ProgressNotification::button_clicked, run); };
  handlers.destroyed = [&] { progress_dialog_callback(*window, ProgressNotification::destroyed, run); };
  window->keep_running(loop);
  // When the window could not run and the run is unfinished, the worker is stopped and the given
  // message becomes the run's message.
  if (!window->run(kTitle, heading, run.text, timer, std::move(handlers)) && !run.finished) {
    run.message = std::string(not_shown);
    run.installer->cancel();
  }
}

void progress_sink(Run& run, const ModelInstallProgress& progress) {
  // A zero total gives nothing to measure against. Once cancelled, the window keeps showing
  // "Stopping…".
  if (progress.total == 0 || run.dialog == nullptr || run.cancelled) return;
  if (!run.determinate) {
    // The first measurable report switches the dialog to measured, and only once.
    run.determinate = true;
    run.dialog->set_measured();
  }
  const std::uint64_t d = progress.done < progress.total ? progress.done : progress.total;
  // Scaled to 0..10000: 500,000,000 of 2,000,000,000 bytes sets 2500.
  run.dialog->set_position(static_cast<int>(static_cast<double>(d) / static_cast<double>(progress.total) * 10000));
  run.text = progress_text(d, progress.total, progress.bytes_per_second);
  run.dialog->set_text(run.text);
}

void finish_sink(Run& run, bool success, const std::string& message) {
  // The click below re-enters progress_dialog_callback, which now sees finished and lets the
  // window close.
  run.finished = true;
  run.ok = success;
  run.message = message;
  if (run.dialog != nullptr) {
    run.dialog->enable_button(true);
    run.dialog->click_button();
  }
}

}  // namespace pimlet::win
