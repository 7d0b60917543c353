#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/screen_rect.h"

namespace pimlet::platform {

// Starts GTK on the calling thread, which becomes the UI thread; the C locale stays in force, so
// "%.2f" and number parsing are not localised. False when no display can be opened. Once only.
bool start_gtk();
// start_gtk succeeded (on some thread).
bool gtk_started();
// The caller is the thread that started GTK.
bool on_gtk_thread();

// Runs `call` on the UI thread and waits for it; runs it directly when already there.
void run_on_gtk_thread(const std::function<void()>& call);

struct DialogButton {
  int id;
  std::string label;
};

// A modal message dialog on the UI thread (called from any thread); returns the chosen button's id,
// or `fallback` when the dialog is closed or dismissed with Escape.
int message_dialog(std::string_view title, std::string_view instruction, std::string_view content,
                   const std::vector<DialogButton>& buttons, bool error, int fallback);

// The jar's top-level window. Closing it (the window manager's close) calls `close` and leaves the
// window as the handler left it; it is never destroyed behind the owner's back.
class JarWindow {
 public:
  struct Handlers {
    std::function<void()> close;
    std::function<void(bool minimised, bool maximised)> state;
    std::function<void(bool active)> active;
    // The window manager moved or resized the window (once per configure event).
    std::function<void()> configured;
  };

  // background: 0xRRGGBB. Without take_focus the window never takes the keyboard focus by itself.
  JarWindow(std::string_view title, int width, int height, std::uint32_t background, bool take_focus,
            Handlers handlers);
  ~JarWindow();
  JarWindow(const JarWindow&) = delete;
  JarWindow& operator=(const JarWindow&) = delete;

  // Maps the window (de-iconifying it); with activate it is also raised and focused.
  void show(bool activate);
  void hide();
  // As the window manager's close button does.
  void request_close();
  void set_keep_above(bool above);
  void minimise();
  void set_maximised(bool maximised);
  // The pointer is over the window.
  bool pointer_inside() const;

  bool visible() const;
  bool minimised() const { return minimised_; }
  bool maximised() const { return maximised_; }
  bool active() const;
  // The window asks the window manager for the focus (on showing it and on clicks). Without a window
  // manager X gives the focus to whatever window lies under the pointer, asked for or not.
  bool takes_focus() const;
  std::pair<int, int> size() const;
  std::string title() const;
  // Geometry in device pixels (GDK's coordinates × the window's scale). The frame is what the window
  // manager draws, decorations included; before the window is mapped it is the client area at its
  // requested position.
  ScreenRect frame_rect() const;
  ScreenRect client_rect() const;
  int scale() const;
  // Moves the frame's top-left corner to (x, y) and sizes the client area; on Wayland, where a
  // client cannot place its window, only the size changes.
  void move_frame(int x, int y, int client_width, int client_height);
  void set_minimum_size(int client_width, int client_height);
  // The X11 window of the toplevel (its client window, below the window manager's frame); 0 when
  // not realised or not on X11.
  unsigned long x11_window() const;

  // The GtkWindow, for the widget that shows the page.
  void* native() const { return window_; }

  struct Signals;

 private:
  void* window_ = nullptr;
  Handlers handlers_;
  bool minimised_ = false;
  bool maximised_ = false;
  unsigned long signal_ids_[4] = {0, 0, 0, 0};
};

}  // namespace pimlet::platform
