/*
 * Computes and applies the jar window's frame in physical pixels, scaling DIP sizes by each
 * monitor's dpi, where 96 is a scale of 1. place_frame and compact_frame are pure functions of
 * monitors and frames. WindowFrame feeds them from the platform's screens, pointer and window,
 * then applies the result through apply(). It keeps the last requested frame, the last normal
 * frame and the frame to return to from compact size. placing_ marks its own moves so that moved()
 * does not treat them as the user's.
 */
#include "app/window_frame.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/desktop_screen.h"
#include "platform/jar_window.h"

namespace pimlet::win {

namespace {

int dpi_or_96(int dpi) { return dpi <= 0 ? 96 : dpi; }

long long distance_squared(const Rect& rect, int x, int y) {
  // Right and bottom are exclusive: for rect {0,0,100,100}, x 100 gives dx 1, x −3 gives dx 3, and
  // a point inside gives 0.
  const long long dx = x < rect.left ? rect.left - x : x >= rect.right ? x - rect.right + 1 : 0;
  const long long dy = y < rect.top ? rect.top - y : y >= rect.bottom ? y - rect.bottom + 1 : 0;
  return dx * dx + dy * dy;
}

long long rect_gap_squared(const Rect& a, const Rect& b) {
  const long long dx = std::max({0, a.left - b.right, b.left - a.right});
  const long long dy = std::max({0, a.top - b.bottom, b.top - a.bottom});
  return dx * dx + dy * dy;
}

Rect sized(int left, int top, int width, int height) { return {left, top, left + width, top + height}; }

}  // namespace

int mul_div(int n, int numerator, int denominator) {
  // Rounds the 64-bit product to nearest, halves away from zero: mul_div(5, 3, 2) is (15 + 1) / 2
  // = 8 and mul_div(−5, 3, 2) is −8. A zero denominator returns −1.
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(n) * numerator;
  long long half = std::llabs(static_cast<long long>(denominator)) / 2;
  const bool negative = (product < 0) != (denominator < 0);
  const long long magnitude = (std::llabs(product) + half) / std::llabs(static_cast<long long>(denominator));
  return static_cast<int>(negative ? -magnitude : magnitude);
}

int monitor_nearest(const std::vector<Monitor>& monitors, const Rect& rect) {
  int best = -1;
  long long best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect common = platform::intersection(monitors[i].bounds, rect);
    const long long area = static_cast<long long>(common.width()) * common.height();
    // The strict comparison keeps the first of equal overlaps, and a zero overlap never wins, so
    // best stays −1 when nothing intersects.
    if (area > best_area) {
      best_area = area;
      best = static_cast<int>(i);
    }
  }
  if (best >= 0) return best;
  // When no monitor meets the rect, the smallest gap wins, first on ties; −1 comes back only for
  // an empty list.
  long long best_gap = LLONG_MAX;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const long long gap = rect_gap_squared(monitors[i].bounds, rect);
    if (gap < best_gap) {
      best_gap = gap;
      best = static_cast<int>(i);
    }
  }
  return best;
}

int monitor_at(const std::vector<Monitor>& monitors, int x, int y) {
  int best = -1;
  long long best_distance = LLONG_MAX;
  // Every monitor containing the point has distance 0, so the first such one wins.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const long long distance = distance_squared(monitors[i].bounds, x, y);
    if (distance < best_distance) {
      best_distance = distance;
      best = static_cast<int>(i);
    }
  }
  return best;
}

Size minimum_visible_size(int dpi) {
  dpi = dpi_or_96(dpi);
  return {mul_div(min_width_dip, dpi, 96), mul_div(min_height_dip, dpi, 96)};
}

PlacementResult place_frame(const PlacementInput& input, const std::vector<Monitor>& monitors, int primary) {
  PlacementResult result;
  if (monitors.empty()) return result;
  if (primary < 0 || primary >= static_cast<int>(monitors.size())) primary = 0;
  const Monitor& main = monitors[static_cast<std::size_t>(primary)];

  if (input.automation) {
    // Left of every screen, so that nothing the tests drive ever shows.
    int virtual_left = INT_MAX;
    // The frame's right edge lies off_screen_gap left of the leftmost screen, its top at the
    // primary's work top, at the first size in the primary's dpi.
    for (const Monitor& monitor : monitors) virtual_left = std::min(virtual_left, monitor.bounds.left);
    const int dpi = dpi_or_96(main.dpi);
    const int width = mul_div(first_width_dip, dpi, 96);
    const int height = mul_div(first_height_dip, dpi, 96);
    result.move = sized(virtual_left - off_screen_gap - width, main.work.top, width, height);
    return result;
  }

  // A saved frame without area counts as none: the created window's position is used.
  const bool has_saved = input.saved && input.saved->width >= 1 && input.saved->height >= 1;
  if (!has_saved && input.maximized_or_minimized) return result;

  Rect rect = input.current;
  bool first_size = false;
  if (has_saved) {
    const FrameRecord& saved = *input.saved;
    int width = saved.width, height = saved.height;
    const int nearest = monitor_nearest(monitors, sized(saved.x, saved.y, width, height));
    const int monitor_dpi = dpi_or_96(monitors[static_cast<std::size_t>(nearest)].dpi);
    const int saved_dpi = dpi_or_96(saved.dpi);
    // Example: a saved 800×600 frame at 96 dpi nearest a 144 dpi monitor becomes 1200×900 at the
    // same x and y.
    if (monitor_dpi != saved_dpi) {
      width = mul_div(width, monitor_dpi, saved_dpi);
      height = mul_div(height, monitor_dpi, saved_dpi);
    }
    rect = sized(saved.x, saved.y, width, height);
    result.maximize_on_show = saved.maximized;
  } else if (input.first) {
    first_size = true;
  }

  // First and saved placements use the primary monitor; otherwise the monitor under, or nearest,
  // the cursor is used.
  const int target_index =
      input.first || has_saved ? primary : monitor_at(monitors, input.cursor_x, input.cursor_y);
  const Monitor& target = monitors[static_cast<std::size_t>(target_index)];
  const double scale = dpi_or_96(target.dpi) / 96.0;

  // Keeps the created window's left and top; a first size always goes on to the corner placement
  // below.
  if (first_size) {
    rect.right = rect.left + static_cast<int>(std::lround(first_width_dip * scale));
    rect.bottom = rect.top + static_cast<int>(std::lround(first_height_dip * scale));
  }

  bool kept = false;
  if (!first_size) {
    for (const Monitor& monitor : monitors) {
      if (platform::contains(monitor.work, rect)) {
        kept = true;
        break;
      }
    }
  }
  // A frame no work area contains moves to the target's top-right corner, inset by the margin and
  // shrunk to fit. With an 800×600 rect, work {0,0,1920,1040} and margin m, it becomes left
  // 1120−m, top m, right 1920−m, bottom m+600.
  if (!kept) {
    const Rect& work = target.work;
    const int margin = static_cast<int>(std::lround(corner_margin_dip * scale));
    const int width = std::min(work.width() - 2 * margin, rect.width());
    const int height = std::min(work.height() - 2 * margin, rect.height());
    rect.right = work.right - margin;
    rect.top = work.top + margin;
    rect.left = rect.right - width;
    rect.bottom = rect.top + height;
  }

  if (!has_saved && !first_size && rect == input.current) return result;
  result.move = rect;
  return result;
}

CompactResult compact_frame(const Rect& current, const Rect& work, int dpi, const std::optional<Rect>& saved) {
  const double s = dpi_or_96(dpi) / 96.0;
  const double compact_width = compact_width_dip * s;
  const double compact_height = compact_height_dip * s;
  const double work_width = work.width(), work_height = work.height();
  CompactResult result;
  double left = 0, top = 0, width = 0, height = 0;
  // Anything over 15% beyond the compact size in either direction shrinks to it, centred on the
  // current frame with the same top, and the current frame is returned as saved. A frame within
  // that tolerance counts as compact.
  if (current.width() > 1.15 * compact_width || current.height() > 1.15 * compact_height) {
    width = compact_width;
    height = compact_height;
    left = (current.left + current.right) / 2.0 - compact_width / 2.0;
    top = current.top;
    result.saved = current;
  } else if (saved) {
    left = saved->left;
    top = saved->top;
    width = saved->width();
    height = saved->height();
  } else {
    // With no saved frame, the full size is capped at 85% of the work area, raised to the minimum,
    // kept within the work area and centred in it.
    width = std::min(std::max(min_width_dip * s, std::min(full_width_dip * s, 0.85 * work_width)), work_width);
    height = std::min(std::max(min_height_dip * s, std::min(full_height_dip * s, 0.85 * work_height)), work_height);
    left = work.left + (work_width - width) / 2.0;
    top = work.top + (work_height - height) / 2.0;
  }
  const int w = std::min(static_cast<int>(std::lround(width)), work.width());
  const int h = std::min(static_cast<int>(std::lround(height)), work.height());
  // The size is clamped first, then the position: with work {0,0,1920,1040}, w 400 and left −50, l
  // becomes max(0, min(1520, −50)) = 0.
  const int l = std::max(work.left, std::min(work.right - w, static_cast<int>(std::lround(left))));
  const int t = std::max(work.top, std::min(work.bottom - h, static_cast<int>(std::lround(top))));
  result.frame = sized(l, t, w, h);
  return result;
}

WindowFrame::WindowFrame(platform::JarWindow& window, std::function<void()> on_moved, bool automation)
    : window_(window), on_moved_(std::move(on_moved)), automation_(automation) {}

std::vector<Monitor> WindowFrame::screens(int& primary) const {
  std::vector<Monitor> monitors;
  primary = 0;
  for (const platform::MonitorArea& area : platform::monitor_areas()) {
    // The last monitor flagged primary wins; with none, the first is used. The dpi is 96 times the
    // scale, so 192 at scale 2.
    if (area.primary) primary = static_cast<int>(monitors.size());
    monitors.push_back({area.bounds, area.work, 96 * area.scale});
  }
  return monitors;
}

// The frame apply() last asked for stands until moved() reports another move; otherwise the
// window's own frame rect is read.
Rect WindowFrame::visible_frame() const { return requested_valid_ ? requested_ : window_.frame_rect(); }

Rect WindowFrame::margins() const {
  if (window_.visible() && !window_.maximised() && !window_.minimised()) {
    const Rect frame = window_.frame_rect();
    const Rect client = window_.client_rect();
    const Rect seen{client.left - frame.left, client.top - frame.top, frame.right - client.right,
                    frame.bottom - client.bottom};
    // A frame the window manager has not reported yet reads smaller than the client area.
    if (seen.left >= 0 && seen.top >= 0 && seen.right >= 0 && seen.bottom >= 0) margins_ = seen;
  }
  // When the window is not in a normal, visible state, or the reading is negative, the margins
  // last seen are returned.
  return margins_;
}

void WindowFrame::apply(const Rect& rect) {
  // Any moved() call made during the move is ignored, so it cannot clear requested_.
  placing_ = true;
  const Rect m = margins();
  // move_frame gets the frame's corner and the client size, which is the frame less the decoration
  // margins.
  window_.move_frame(rect.left, rect.top, rect.width() - m.left - m.right, rect.height() - m.top - m.bottom);
  placing_ = false;
  requested_ = rect;
  requested_valid_ = !window_.maximised() && !window_.minimised();
  if (!window_.maximised() && !window_.minimised()) {
    restored_ = rect;
    restored_valid_ = true;
  }
}

void WindowFrame::place(bool first, const std::optional<FrameRecord>& saved) {
  int primary = 0;
  const std::vector<Monitor> monitors = screens(primary);
  if (monitors.empty()) return;
  PlacementInput input;
  input.first = first;
  input.saved = saved;
  input.current = visible_frame();
  input.maximized_or_minimized = window_.maximised() || window_.minimised();
  input.automation = automation_;
  if (const auto pointer = platform::pointer_position()) {
    input.cursor_x = pointer->first;
    input.cursor_y = pointer->second;
  }
  const PlacementResult result = place_frame(input, monitors, primary);
  // Uses the same usable-saved test as place_frame, so a missing or empty record leaves
  // maximize_on_show as it was.
  if (saved && saved->width >= 1 && saved->height >= 1) maximize_on_show = result.maximize_on_show;
  if (result.move) apply(*result.move);
}

void WindowFrame::toggle_compact() {
  int primary = 0;
  const std::vector<Monitor> monitors = screens(primary);
  if (monitors.empty()) return;
  Rect work;
  if (automation_) {
    int virtual_left = INT_MAX;
    for (const Monitor& monitor : monitors) virtual_left = std::min(virtual_left, monitor.bounds.left);
    const Rect& main = monitors[static_cast<std::size_t>(primary)].work;
    // In automation, the work area is as wide as the primary's and ends off_screen_gap left of
    // every screen, so the frame stays off screen.
    work = {virtual_left - off_screen_gap - main.width(), main.top, virtual_left - off_screen_gap, main.bottom};
  } else {
    const auto pointer = platform::pointer_position().value_or(std::pair{0, 0});
    work = monitors[static_cast<std::size_t>(monitor_at(monitors, pointer.first, pointer.second))].work;
  }
  const bool maximized = window_.maximised();
  Rect current = visible_frame();
  // Dropping saved and using the monitor's work area as current makes compact_frame always shrink
  // to compact size.
  if (maximized) {
    saved_valid_ = false;
    current = monitors[static_cast<std::size_t>(monitor_nearest(monitors, current))].work;
  }
  const CompactResult result =
      compact_frame(current, work, 96 * window_.scale(), saved_valid_ ? std::optional(saved_) : std::nullopt);
  if (maximized) {
    // Read before unmaximising, while current_frame still reports the restored frame, so leaving
    // compact size returns to the frame from before maximising.
    const FrameRecord restored = current_frame();
    saved_ = sized(restored.x, restored.y, restored.width, restored.height);
    saved_valid_ = true;
    placing_ = true;
    window_.set_maximised(false);
    placing_ = false;
  } else {
    // Shrinking stores the frame to return to; restoring or opening at full size clears it, so the
    // next toggle shrinks again.
    saved_valid_ = result.saved.has_value();
    if (result.saved) saved_ = *result.saved;
  }
  apply(result.frame);
}

FrameRecord WindowFrame::current_frame() const {
  FrameRecord record;
  record.dpi = 96 * window_.scale();
  record.maximized = window_.maximised();
  Rect frame = visible_frame();
  // Even in this const read, a normal window refreshes restored_. A maximised or minimised one
  // reports the last normal frame, or visible_frame() when none is known.
  if (!window_.maximised() && !window_.minimised()) {
    restored_ = frame;
    restored_valid_ = true;
  } else if (restored_valid_) {
    frame = restored_;
  }
  record.x = frame.left;
  record.y = frame.top;
  record.width = frame.width();
  record.height = frame.height();
  return record;
}

bool WindowFrame::cursor_over() const { return window_.pointer_inside(); }

void WindowFrame::apply_minimum_size() {
  const Size size = minimum_visible_size(96 * window_.scale());
  window_.set_minimum_size(size.width, size.height);
}

void WindowFrame::moved() {
  if (placing_) return;
  // Any other move makes the request stale, so visible_frame() reads the window again.
  requested_valid_ = false;
  if (!window_.maximised() && !window_.minimised() && window_.visible()) {
    restored_ = visible_frame();
    restored_valid_ = true;
  }
  if (on_moved_) on_moved_();
}

}  // namespace pimlet::win
