// Rectangles in screen pixels, shared by the platform interfaces and the capture.
#pragma once

#include <algorithm>

namespace px::platform {

struct TPxRect {
  int left = 0, top = 0, width = 0, height = 0;

  int right() const { return left + width; }    // exclusive
  int bottom() const { return top + height; }   // exclusive
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const TPxRect&) const = default;

  TPxRect intersect(const TPxRect& o) const {
    const int l = std::max(left, o.left), t = std::max(top, o.top);
    const int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return r > l && b > t ? TPxRect{l, t, r - l, b - t} : TPxRect{};
  }
};

}  // namespace px::platform
