/*
 * Reads the monitor layout and the pointer position from the default GDK display. These come in
 * GDK's logical coordinates and are turned into device pixels by multiplying by each monitor's
 * integer scale factor. Every function gives an empty or false result before gtk_started() holds
 * or when there is no display.
 */
#include "platform/desktop_screen.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/jar_window.h"

namespace pimlet::platform {

namespace {

ScreenRect scaled(const GdkRectangle& rect, int scale) {
  // The rectangle becomes its four edges, each scaled. For example, x 10 and width 100 at scale 2
  // give 20 and 220.
  return {rect.x * scale, rect.y * scale, (rect.x + rect.width) * scale, (rect.y + rect.height) * scale};
}

}  // namespace

std::vector<MonitorArea> monitor_areas() {
  std::vector<MonitorArea> areas;
  if (!gtk_started()) return areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    MonitorArea area;
    // A reported scale below 1 is clamped to 1, so scaled coordinates never collapse to zero.
    area.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    GdkRectangle rect;
    gdk_monitor_get_geometry(monitor, &rect);
    area.bounds = scaled(rect, area.scale);
    gdk_monitor_get_workarea(monitor, &rect);
    area.work = scaled(rect, area.scale);
    // Compared by pointer against the primary monitor fetched before the loop; when there is none,
    // no entry matches here.
    area.primary = monitor == primary;
    areas.push_back(area);
  }
  // Without a declared primary monitor the first one serves.
  if (primary == nullptr && !areas.empty()) areas.front().primary = true;
  return areas;
}

std::optional<std::pair<int, int>> pointer_position() {
  if (!gtk_started()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return std::nullopt;
  int x = 0, y = 0;
  // A null window argument asks GDK for the position in the display's root coordinates.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The pointer is scaled by the monitor under it, or by 1 when no monitor contains the point.
  const int scale = monitor == nullptr ? 1 : std::max(1, gdk_monitor_get_scale_factor(monitor));
  return std::pair{x * scale, y * scale};
}

bool display_is_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  if (!gtk_started()) return false;
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
  return false;
#endif
}

}  // namespace pimlet::platform
