#pragma once

#include <algorithm>
#include <cstdint>

namespace pimlet::platform {

// A screen rectangle in device pixels; right and bottom are exclusive.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const ScreenRect&) const = default;
};

// The two share some area (strict comparisons: touching edges do not overlap).
inline bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The common part, empty ({0, 0, 0, 0}) when there is none.
inline ScreenRect intersection(const ScreenRect& a, const ScreenRect& b) {
  if (!overlaps(a, b) || a.empty() || b.empty()) return {};
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

inline bool contains(const ScreenRect& outer, const ScreenRect& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

}  // namespace pimlet::platform
