#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "platform/screen_rect.h"

namespace pimlet::platform {

// A monitor of the GTK display, in device pixels (GDK's coordinates × the monitor's scale).
struct MonitorArea {
  ScreenRect bounds;
  ScreenRect work;
  int scale = 1;
  bool primary = false;
};

// The display's monitors; empty before GTK is started or without a display.
std::vector<MonitorArea> monitor_areas();
// The pointer in device pixels, when GTK knows it.
std::optional<std::pair<int, int>> pointer_position();
// The display is a Wayland one: windows cannot be placed and the stack cannot be read.
bool display_is_wayland();

}  // namespace pimlet::platform
