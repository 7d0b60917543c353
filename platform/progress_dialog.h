#pragma once

// A modal window that shows how a long job goes: a waiting animation or a measured bar, one line of
// text and one Cancel button. Forms: a GTK window when a display is up, progress lines on a
// terminal, or (in tests) a scripted one.

#include <functional>
#include <memory>
#include <string_view>

namespace pimlet::platform {

class MainLoop;

class ProgressDialog {
 public:
  // Called on the thread that runs the window, from inside `run`.
  struct Handlers {
    std::function<void()> created;
    // Every tick of the periodic timer, when one was asked for.
    std::function<void()> timer;
    // Cancel, Escape and the close box all arrive here; true lets the window close.
    std::function<bool()> clicked;
    std::function<void()> destroyed;
  };

  // The period of the window's timer.
  static constexpr int timer_ms = 200;

  virtual ~ProgressDialog() = default;

  // Shows the window with the animation running and runs its loop until it closes. False when it
  // could not be shown (nothing was called then).
  virtual bool run(std::string_view title, std::string_view instruction, std::string_view text, bool timer,
                   Handlers handlers) = 0;
  // Stops the animation and turns the bar into a measured one of 0..10000.
  virtual void set_measured() = 0;
  virtual void set_position(int position) = 0;
  virtual void set_text(std::string_view text) = 0;
  virtual void enable_button(bool enabled) = 0;
  // As a press of Cancel: `clicked` decides whether the window closes.
  virtual void click_button() = 0;
  // While the window runs, `ready` is called on its thread whenever fd is readable.
  virtual void watch(int fd, std::function<void()> ready) = 0;

  // A loop of this thread whose sources keep running while the window does, set before `run`. The
  // GTK form runs on the global context, which such a loop must then be on too.
  void keep_running(MainLoop* loop) { loop_ = loop; }

 protected:
  MainLoop* loop_ = nullptr;
};

// The form this process can show: GTK when it was started on the calling thread, else progress
// lines when standard error is a terminal, else none.
std::unique_ptr<ProgressDialog> open_progress_dialog();

}  // namespace pimlet::platform
