#pragma once

#include <functional>
#include <span>
#include <vector>

#include "platform/screen_rect.h"

namespace pimlet::platform {

class JarWindow;

// A top-level window above the jar, as the occlusion test sees it.
struct StackedWindow {
  ScreenRect bounds;  // the whole window, decorations included
  ScreenRect frame;   // what it shows: bounds without client-side shadows
  bool visible = true;
  bool minimized = false;
  bool click_through = false;
  bool layered = false;  // drawn with its own opacity
  bool alpha_known = true;
  bool colour_key = false;
  int alpha = 255;  // of a layered window
  bool cloaked = false;  // on another desktop
};

struct StackSnapshot {
  bool jar_visible = false;
  bool jar_minimized = false;
  bool jar_foreground = false;
  bool jar_cloaked = false;
  ScreenRect jar_frame;
  std::vector<StackedWindow> above;  // nearest above the jar first
};

// rect grown (outward) or shrunk by extents {left, right, top, bottom} as the X11 frame-extent
// properties carry them. They come from other clients: values beyond 65,535 (larger than any
// screen) are cut to it, and anything but four values leaves rect as it is.
ScreenRect adjust_by_extents(const ScreenRect& rect, std::span<const unsigned long> extents, bool outward);

// Reads the X11 window stack (_NET_CLIENT_LIST_STACKING) around the jar into `out`, keeping the
// vector's capacity. False on displays that cannot tell (Wayland): nothing is known to cover the jar.
bool read_window_stack(const JarWindow& jar, StackSnapshot& out);

// Calls `changed` on stacking, geometry and desktop changes of any top-level window (the root
// window's PropertyNotify and ConfigureNotify) until destroyed. UI thread only.
class StackWatch {
 public:
  explicit StackWatch(std::function<void()> changed);
  ~StackWatch();
  StackWatch(const StackWatch&) = delete;
  StackWatch& operator=(const StackWatch&) = delete;

  struct Filter;

 private:
  std::function<void()> changed_;
  void* root_ = nullptr;
};

}  // namespace pimlet::platform
