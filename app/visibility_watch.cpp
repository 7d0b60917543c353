/*
 * Decides whether the user can see the jar by combining the session lock, whether the jar is
 * cloaked, and a geometric test of the windows above it. The lock and stack watches only call
 * post(), which queues at most one recompute() on the main loop. recompute() rereads the monitors
 * and the stack through track_foreground() and calls on_change only when hidden() or cloaked
 * flips.
 */
#include "app/visibility_watch.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/desktop_screen.h"
#include "platform/session_lock.h"
#include "platform/jar_window.h"
#include "platform/main_loop.h"

namespace pimlet::win {

Rect bounding_rect(std::span<const Rect> rects) {
  // Starts inverted so that any rect widens it; an empty span returns this box unchanged.
  Rect box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  for (const Rect& rect : rects) {
    box.left = std::min(box.left, rect.left);
    box.top = std::min(box.top, rect.top);
    box.right = std::max(box.right, rect.right);
    box.bottom = std::max(box.bottom, rect.bottom);
  }
  return box;
}

void clip_to_monitors(const Rect& rect, std::span<const Rect> monitors, std::vector<Rect>& out) {
  out.clear();
  if (monitors.empty()) {
    if (!rect.empty()) out.push_back(rect);
    return;
  }
  for (const Rect& monitor : monitors) {
    const Rect part = platform::intersection(rect, monitor);
    if (!part.empty()) out.push_back(part);
  }
}

bool subtract_rect(const std::vector<Rect>& pieces, const Rect& cut, std::vector<Rect>& out) {
  out.clear();
  for (const Rect& piece : pieces) {
    if (!platform::overlaps(piece, cut)) {
      out.push_back(piece);
    } else {
      // Example: piece {0,0,100,100} minus cut {20,30,60,70} gives {0,0,100,30} above,
      // {0,70,100,100} below, {0,30,20,70} left and {60,30,100,70} right. The side bands span only
      // the rows the cut covers, so no two output pieces overlap.
      if (piece.top < cut.top) out.push_back({piece.left, piece.top, piece.right, cut.top});
      if (cut.bottom < piece.bottom) out.push_back({piece.left, cut.bottom, piece.right, piece.bottom});
      const int top = std::max(piece.top, cut.top);
      const int bottom = std::min(piece.bottom, cut.bottom);
      if (piece.left < cut.left) out.push_back({piece.left, top, cut.left, bottom});
      if (cut.right < piece.right) out.push_back({cut.right, top, piece.right, bottom});
    }
    // Checked after each whole piece, so out can reach 1,028 entries before returning;
    // region_capacity of 1,100 keeps that within the reserved buffers.
    if (out.size() > max_region_pieces) return false;
  }
  return true;
}

bool is_cover(const StackedWindow& window) {
  if (!window.visible || window.minimized || window.click_through || window.cloaked) return false;
  if (window.layered && (!window.alpha_known || window.colour_key || window.alpha != 255)) return false;
  return true;
}

OcclusionTest::OcclusionTest() {
  region_.reserve(region_capacity);
  scratch_.reserve(region_capacity);
}

bool OcclusionTest::covered(const StackSnapshot& stack, std::span<const Rect> monitors) {
  last_walked = 0;
  if (!stack.jar_visible || stack.jar_minimized || stack.jar_foreground) return false;
  clip_to_monitors(stack.jar_frame, monitors, region_);
  if (region_.empty()) return false;
  Rect box = bounding_rect(region_);
  for (const StackedWindow& window : stack.above) {
    // Reaching the limit of 256 windows leaves the jar counted as not covered.
    if (last_walked >= max_walked_windows) break;
    ++last_walked;
    // A window must reach the remaining region's box both by its bounds and by its frame; only the
    // frame is cut away.
    if (!platform::overlaps(window.bounds, box) || !is_cover(window)) continue;
    if (!platform::overlaps(window.frame, box)) continue;
    // A region shattered this far is not worth following: count the jar as seen.
    if (!subtract_rect(region_, window.frame, scratch_)) return false;
    region_.swap(scratch_);
    if (region_.empty()) return true;
    // The box shrinks with the region, so later windows that miss what is left are skipped.
    box = bounding_rect(region_);
  }
  return false;
}

VisibilityWatch::VisibilityWatch(platform::JarWindow& window, platform::MainLoop& loop,
                                 std::function<void()> on_change, bool automation)
    : window_(window),
      loop_(loop),
      on_change_(std::move(on_change)),
      automation_(automation),
      alive_(std::make_shared<VisibilityWatch*>(this)) {
  monitors_.reserve(8);
  stack_.above.reserve(max_walked_windows);
  refresh_monitors();
  lock_watch_ = std::make_unique<platform::SessionLockWatch>([this](bool now_locked) {
    locked = now_locked;
    post();
  });
  locked = lock_watch_->locked();
  track_foreground();
  // The baselines come from the first reading, so the first recompute() reports only a real
  // change, not the initial state.
  last_hidden_ = hidden();
  last_cloaked_ = cloaked;
}

VisibilityWatch::~VisibilityWatch() {
  // Reset first, so a recompute already queued on the loop finds the weak pointer expired and does
  // nothing once the watch is gone.
  alive_.reset();
  unhook();
  lock_watch_.reset();
}

void VisibilityWatch::refresh_monitors() {
  monitors_.clear();
  for (const platform::MonitorArea& monitor : platform::monitor_areas()) monitors_.push_back(monitor.bounds);
}

void VisibilityWatch::post() {
  if (recompute_posted_) return;
  std::weak_ptr<VisibilityWatch*> alive = alive_;
  ++counters.posts;
  // recompute_posted_ takes the loop's answer, so when posting fails the next post() tries again.
  recompute_posted_ = loop_.post([alive] {
    if (const auto watch = alive.lock()) (*watch)->recompute();
  });
}

void VisibilityWatch::unhook() { stack_watch_.reset(); }

void VisibilityWatch::track_foreground() {
  const bool known = platform::read_window_stack(window_, stack_);
  if (!known || !stack_.jar_visible || stack_.jar_minimized || stack_.jar_foreground) {
    // Nothing can cover the jar, or the user is looking at it.
    unhook();
  } else if (!stack_watch_) {
    stack_watch_ = std::make_unique<platform::StackWatch>([this] {
      ++counters.events;
      post();
    });
  }
  // Both flags are false when the stack could not be read. A cloaked jar skips the occlusion test,
  // since cloaked already counts as hidden.
  cloaked = known && stack_.jar_cloaked;
  // In automation the jar sits left of every screen (see place_frame), so clipping to monitors
  // would leave nothing; an empty span tests its whole frame instead.
  covered = known && !cloaked && occlusion_.covered(stack_, automation_ ? std::span<const Rect>() : monitors_);
}

void VisibilityWatch::recompute() {
  // Cleared first, so any later event can queue the next recompute.
  recompute_posted_ = false;
  const auto start = std::chrono::steady_clock::now();
  // GTK keeps the monitors current; reading them here also follows added or removed screens.
  refresh_monitors();
  track_foreground();
  last_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  max_us = std::max(max_us, last_us);
  ++counters.recomputes;
  // Only a flip of hidden() or cloaked is reported; a jar that stays hidden for another reason,
  // such as covered and then locked, raises no on_change.
  if (hidden() == last_hidden_ && cloaked == last_cloaked_) return;
  last_hidden_ = hidden();
  last_cloaked_ = cloaked;
  ++counters.changes;
  if (on_change_) on_change_();
}

}  // namespace pimlet::win
