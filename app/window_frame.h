#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/preferences.h"
#include "platform/screen_rect.h"

namespace pimlet::platform {
class JarWindow;
}

namespace pimlet::win {

using Rect = platform::ScreenRect;

// A monitor in device pixels: its whole area, the part windows may use, and its DPI (96 × scale).
struct Monitor {
  Rect bounds;
  Rect work;
  int dpi = 96;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr int min_width_dip = 390, min_height_dip = 440;
inline constexpr int compact_width_dip = 460, compact_height_dip = 520;
inline constexpr int full_width_dip = 1600, full_height_dip = 1000;
inline constexpr int first_width_dip = 1280, first_height_dip = 800;
inline constexpr int corner_margin_dip = 12;
inline constexpr int off_screen_gap = 64;

// n × numerator / denominator rounded half away from zero; -1 for a denominator of 0.
int mul_div(int n, int numerator, int denominator);

// The monitor sharing most area with rect, else the one closest to it; -1 without monitors.
int monitor_nearest(const std::vector<Monitor>& monitors, const Rect& rect);
// The monitor containing the point, else the one closest to it; -1 without monitors.
int monitor_at(const std::vector<Monitor>& monitors, int x, int y);

// The smallest visible frame at a DPI (0 counts as 96).
Size minimum_visible_size(int dpi);

struct PlacementInput {
  bool first = false;                   // at window creation
  std::optional<FrameRecord> saved;     // the preferences' frame, at creation only
  Rect current;                         // the visible frame now
  bool maximized_or_minimized = false;
  bool automation = false;
  int cursor_x = 0, cursor_y = 0;
};
struct PlacementResult {
  std::optional<Rect> move;  // the visible frame to apply; nothing when the window stays
  bool maximize_on_show = false;
};
// Where the jar goes when it is created or shown: the saved frame (scaled to its monitor's DPI), kept
// when it lies fully on some work area, else fitted into the top-right corner of the target monitor.
PlacementResult place_frame(const PlacementInput& input, const std::vector<Monitor>& monitors, int primary);

struct CompactResult {
  Rect frame;
  std::optional<Rect> saved;  // the full-size frame to remember
};
// The compact toggle: a big frame shrinks to the compact size (same top and centre), a small one
// goes back to the remembered frame or, without one, to the default full size centred in `work`.
CompactResult compact_frame(const Rect& current, const Rect& work, int dpi, const std::optional<Rect>& saved);

// The jar window's geometry: placement, the compact toggle and the frame the preferences keep. The
// window keeps the window manager's decorations (WebKitGTK has no draggable page region), so the
// visible frame is the frame the window manager draws, decorations included.
class WindowFrame {
 public:
  WindowFrame(platform::JarWindow& window, std::function<void()> on_moved, bool automation);

  Rect visible_frame() const;
  // Decorations around the client area {left, top, right, bottom}.
  Rect margins() const;
  void apply(const Rect& rect);
  void place(bool first, const std::optional<FrameRecord>& saved);
  void toggle_compact();
  FrameRecord current_frame() const;
  bool cursor_over() const;
  // The window's minimum size for its DPI; called when the window is created and when its scale changes.
  void apply_minimum_size();
  // The end of an interactive move or resize.
  void moved();

  bool maximize_on_show = false;

 private:
  std::vector<Monitor> screens(int& primary) const;

  platform::JarWindow& window_;
  std::function<void()> on_moved_;
  bool automation_;
  Rect saved_;
  bool saved_valid_ = false;
  bool placing_ = false;
  // The last frame seen while neither maximised nor minimised: what a restore brings back.
  mutable Rect restored_;
  mutable bool restored_valid_ = false;
  mutable Rect margins_;  // the decorations last seen on the mapped window
  // The frame last asked for, until the window manager's answer has settled: the window's own
  // geometry lags behind a resize, and a second toggle must start from the first one's result.
  Rect requested_;
  bool requested_valid_ = false;
};

}  // namespace pimlet::win
