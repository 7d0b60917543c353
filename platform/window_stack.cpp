/*
 * Builds a snapshot of the top-level windows above the jar under X11, and watches the root window
 * so the caller knows when to take a new one. read_window_stack reads the window manager's
 * bottom-up stacking list from the root, finds the jar in it, and turns each window after it into
 * a StackedWindow through read_window, which reads geometry, frame extents, state, opacity and
 * desktop. All X reads run inside a GDK error trap because a listed window may already be gone.
 * StackWatch installs a GDK filter on the root window that calls its callback on structure and
 * property events; on other displays neither does anything.
 */
#include "platform/window_stack.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/jar_window.h"

namespace pimlet::platform {

#ifdef GDK_WINDOWING_X11
namespace {

// The EWMH value of _NET_WM_DESKTOP for a window shown on every desktop; such a window is never
// counted as cloaked.
constexpr unsigned long all_desktops = 0xFFFFFFFFul;
// Caps the entries read above the jar; windows beyond the cap are not examined.
constexpr std::size_t max_windows_above = 256;

struct Atoms {
  Atom stacking, desktop, current_desktop, frame_extents, gtk_frame_extents, state, hidden, opacity;
};

// Atoms are interned once per Display and reused; a different display pointer re-interns all of
// them. The cache is unguarded static state.
const Atoms& atoms(Display* display) {
  static Display* cached_for = nullptr;
  static Atoms cached{};
  if (cached_for != display) {
    cached.stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    cached.desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    cached.current_desktop = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
    cached.frame_extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    cached.gtk_frame_extents = XInternAtom(display, "_GTK_FRAME_EXTENTS", False);
    cached.state = XInternAtom(display, "_NET_WM_STATE", False);
    cached.hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
    cached.opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
    cached_for = display;
  }
  return cached;
}

// A 32-bit property as longs (Xlib's format), at most `limit` of them; false when absent.
bool read_longs(Display* display, Window window, Atom property, Atom type, std::vector<unsigned long>& out,
                long limit) {
  // limit counts 32-bit items, the unit of XGetWindowProperty's length argument; a longer property
  // is cut to that many.
  out.clear();
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, limit, False, type, &actual_type, &actual_format, &count,
                         &after, &data) != Success) {
    return false;
  }
  // Xlib returns format-32 data as an array of C longs, whatever their width, so values are read
  // as unsigned long. A property of another type or format, or one with no items, yields false.
  const bool ok = data != nullptr && actual_format == 32 && actual_type == type;
  if (ok) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return ok && !out.empty();
}

std::optional<unsigned long> read_cardinal(Display* display, Window window, Atom property) {
  std::vector<unsigned long> values;
  // Reads one item only; only the first value of a longer property is used.
  if (!read_longs(display, window, property, XA_CARDINAL, values, 1)) return std::nullopt;
  return values[0];
}

// The window as the user sees it: the client area grown by the window manager's frame and shrunk by
// the client's own shadow margins. False when the window is gone.
bool read_window(Display* display, Window root, Window window, std::optional<unsigned long> current_desktop,
                 StackedWindow& out) {
  const Atoms& atom = atoms(display);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  int x = 0, y = 0;
  Window child = None;
  // Client origin in root coordinates; a window that has vanished makes either call fail.
  if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return false;
  out = StackedWindow{};
  out.visible = attributes.map_state == IsViewable;
  // An InputOnly window draws nothing; it is flagged click_through.
  out.click_through = attributes.c_class == InputOnly;
  ScreenRect client{x, y, x + attributes.width, y + attributes.height};
  std::vector<unsigned long> values;
  // The window manager's extents grow the client rect into bounds; e.g. client {100,100,500,400}
  // with extents {2,2,30,2} gives {98,70,502,402}.
  if (read_longs(display, window, atom.frame_extents, XA_CARDINAL, values, 4)) {
    client = adjust_by_extents(client, values, true);
  }
  out.bounds = client;
  out.frame = client;
  // GTK's client-side shadow margins shrink the already grown rect into frame; without them frame
  // equals bounds.
  if (read_longs(display, window, atom.gtk_frame_extents, XA_CARDINAL, values, 4)) {
    out.frame = adjust_by_extents(client, values, false);
  }
  // Up to 32 state atoms are scanned; only _NET_WM_STATE_HIDDEN is acted on.
  if (read_longs(display, window, atom.state, XA_ATOM, values, 32)) {
    for (const unsigned long state : values) {
      if (state == atom.hidden) out.minimized = true;
    }
  }
  // Opacity below full marks the window layered, with its alpha from the top byte: 0x80000000
  // gives 128. Without the property alpha stays 255.
  if (const auto opacity = read_cardinal(display, window, atom.opacity); opacity && *opacity < 0xFFFFFFFFul) {
    out.layered = true;
    out.alpha = static_cast<int>((*opacity >> 24) & 0xFF);
  }
  // Without a known current desktop no window is cloaked, and a window with no desktop property is
  // not cloaked either.
  if (current_desktop) {
    const auto desktop = read_cardinal(display, window, atom.desktop);
    out.cloaked = desktop && *desktop != all_desktops && *desktop != *current_desktop;
  }
  return true;
}

}  // namespace
#endif

// Outward subtracts from left and top and adds to right and bottom; inward flips each sign, so
// {98,70,502,402} shrunk by {2,2,30,2} returns {100,100,500,400}.
ScreenRect adjust_by_extents(const ScreenRect& rect, std::span<const unsigned long> extents, bool outward) {
  if (extents.size() != 4) return rect;
  const auto extent = [&](std::size_t i) {
    const int value = static_cast<int>(std::min<unsigned long>(extents[i], 65535ul));
    return outward ? value : -value;
  };
  return {rect.left - extent(0), rect.top - extent(2), rect.right + extent(1), rect.bottom + extent(3)};
}

bool read_window_stack(const JarWindow& jar, StackSnapshot& out) {
  // Cleared rather than replaced, so above keeps its capacity; the jar's own visible and minimised
  // state is filled even when the stack cannot be read.
  out.above.clear();
  out.jar_visible = jar.visible();
  out.jar_minimized = jar.minimised();
  out.jar_foreground = false;
  out.jar_cloaked = false;
  out.jar_frame = {};
#ifdef GDK_WINDOWING_X11
  GdkDisplay* gdk_display = gdk_display_get_default();
  // On a non-X11 display, such as Wayland, the result is false, with only the jar's own fields
  // set.
  if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
  const Window jar_window = jar.x11_window();
  if (jar_window == 0) return false;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Atoms& atom = atoms(display);
  const Window root = DefaultRootWindow(display);
  // Windows may vanish between the list and their reads: their errors are ignored.
  gdk_x11_display_error_trap_push(gdk_display);
  std::vector<unsigned long> stack;
  // Up to 4096 window IDs; a missing list, or one of the wrong type, leaves known false.
  bool known = read_longs(display, root, atom.stacking, XA_WINDOW, stack, 4096);
  if (known) {
    const auto current_desktop = read_cardinal(display, root, atom.current_desktop);
    // GTK's focus tracking, not _NET_ACTIVE_WINDOW: the window manager updates that property only
    // after the jar has heard that it lost the focus, and the jar recomputes on hearing it.
    out.jar_foreground = jar.active();
    StackedWindow self;
    // stack.size() marks the jar as not found; if it appears more than once, the last position
    // wins.
    std::size_t position = stack.size();
    for (std::size_t i = 0; i < stack.size(); ++i) {
      if (stack[i] == jar_window) position = i;
    }
    // The jar must be in the list and still readable; otherwise known turns false and above stays
    // empty.
    known = position < stack.size() && read_window(display, root, jar_window, current_desktop, self);
    if (known) {
      out.jar_frame = self.frame;
      out.jar_cloaked = self.cloaked;
      // The list runs from the bottom up: the windows after the jar lie above it.
      StackedWindow window;
      // Windows that cannot be read are skipped, not stored; at most max_windows_above positions
      // are tried.
      for (std::size_t n = 0; position + 1 + n < stack.size() && n < max_windows_above; ++n) {
        if (read_window(display, root, stack[position + 1 + n], current_desktop, window)) out.above.push_back(window);
      }
    }
  }
  // Pops the trap, discarding any X errors caught since the push.
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return known;
#else
  (void)jar;
  return false;
#endif
}

#ifdef GDK_WINDOWING_X11
namespace {

// Returns GDK_FILTER_CONTINUE for every event, so GDK still handles it; data is the address of the
// watch's changed_ member.
GdkFilterReturn stack_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(xevent);
  switch (event->type) {
    case PropertyNotify:
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
      (*static_cast<std::function<void()>*>(data))();
      break;
    default:
      break;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace
#endif

StackWatch::StackWatch(std::function<void()> changed) : changed_(std::move(changed)) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* root = gdk_get_default_root_window();
  // Adds property and substructure events to what the root already selects; substructure selection
  // brings the configure, map, unmap and destroy events of the root's children.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK |
                                                        GDK_SUBSTRUCTURE_MASK));
  // StackWatch can be neither copied nor moved, so the address of changed_ stays valid until the
  // destructor removes the filter with the same function and data.
  gdk_window_add_filter(root, stack_filter, &changed_);
  // root_ stays null on other displays, which tells the destructor that there is nothing to
  // remove.
  root_ = root;
#endif
}

StackWatch::~StackWatch() {
#ifdef GDK_WINDOWING_X11
  if (root_ != nullptr) gdk_window_remove_filter(static_cast<GdkWindow*>(root_), stack_filter, &changed_);
#endif
}

}  // namespace pimlet::platform
