#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/screen_rect.h"
#include "platform/window_stack.h"

namespace pimlet::platform {
class JarWindow;
class SessionLockWatch;
class StackWatch;
class MainLoop;
}  // namespace pimlet::platform

namespace pimlet::win {

using Rect = platform::ScreenRect;
using platform::StackedWindow;
using platform::StackSnapshot;

inline constexpr std::size_t max_region_pieces = 1024;
inline constexpr std::size_t region_capacity = 1100;
inline constexpr int max_walked_windows = 256;

// {min left, min top, max right, max bottom}; {INT_MAX, INT_MAX, INT_MIN, INT_MIN} for none.
Rect bounding_rect(std::span<const Rect> rects);
// The non-empty parts of rect on each monitor, in monitor order; without monitors rect itself.
void clip_to_monitors(const Rect& rect, std::span<const Rect> monitors, std::vector<Rect>& out);
// What is left of the pieces once cut is taken away: per piece the band above, the band below, then
// the bands left and right. False, leaving `out` incomplete, once it holds more than 1,024 pieces.
bool subtract_rect(const std::vector<Rect>& pieces, const Rect& cut, std::vector<Rect>& out);

// A window that hides what lies below it: shown, not minimised, not click-through, opaque and on
// this desktop.
bool is_cover(const StackedWindow& window);

// The geometric occlusion test on buffers reserved once, so a recomputation does not allocate.
class OcclusionTest {
 public:
  OcclusionTest();
  // The jar's visible area on the monitors (none: the jar's frame as it is) is covered completely by
  // the windows above it. A jar that is hidden, minimised or in front is never covered.
  bool covered(const StackSnapshot& stack, std::span<const Rect> monitors);
  int last_walked = 0;

 private:
  std::vector<Rect> region_, scratch_;
};

// Whether the user can see the jar: the session's lock, the jar's desktop and the windows over it.
// Events are coalesced into one posted recomputation; `on_change` hears when hidden or cloaked
// changes. Watches the window stack only while the jar is shown, not minimised and not in front.
class VisibilityWatch {
 public:
  struct Counters {
    std::uint64_t recomputes = 0, posts = 0, events = 0, changes = 0;
  };

  VisibilityWatch(platform::JarWindow& window, platform::MainLoop& loop, std::function<void()> on_change,
                  bool automation);
  ~VisibilityWatch();
  VisibilityWatch(const VisibilityWatch&) = delete;
  VisibilityWatch& operator=(const VisibilityWatch&) = delete;

  bool hidden() const { return cloaked || locked || display_off || covered; }
  // Something that may change the answer happened: one recomputation is posted.
  void post();
  // The monitors changed.
  void refresh_monitors();
  void track_foreground();
  void unhook();
  // The posted recomputation.
  void recompute();

  bool cloaked = false;
  bool locked = false;
  bool display_off = false;  // not known here
  bool covered = false;
  Counters counters;
  double last_us = 0, max_us = 0;
  int last_walked() const { return occlusion_.last_walked; }
  bool watching_stack() const { return stack_watch_ != nullptr; }

 private:
  platform::JarWindow& window_;
  platform::MainLoop& loop_;
  std::function<void()> on_change_;
  bool automation_;
  bool last_hidden_ = false;
  bool last_cloaked_ = false;
  bool recompute_posted_ = false;
  std::vector<Rect> monitors_;
  OcclusionTest occlusion_;
  StackSnapshot stack_;
  std::unique_ptr<platform::StackWatch> stack_watch_;
  std::unique_ptr<platform::SessionLockWatch> lock_watch_;
  std::shared_ptr<VisibilityWatch*> alive_;
};

}  // namespace pimlet::win
