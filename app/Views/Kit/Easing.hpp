#pragma once
// Timing curves for animations of a fixed duration: a cubic Bézier from (0, 0) to (1, 1)
// through two control points, as timing functions are usually given. A regular value.
// Thread safety: a value; safe everywhere.

namespace dictello::Kit {

struct CubicBezier {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

  // The eased progress for a linear progress in [0, 1] (clamped; NaN counts as 0).
  double valueAt(double progress) const;

  static constexpr CubicBezier linear() { return {0.0, 0.0, 1.0, 1.0}; }
  static constexpr CubicBezier easeIn() { return {0.42, 0.0, 1.0, 1.0}; }
  static constexpr CubicBezier easeOut() { return {0.0, 0.0, 0.58, 1.0}; }
  static constexpr CubicBezier easeInOut() { return {0.42, 0.0, 0.58, 1.0}; }

  friend bool operator==(const CubicBezier&, const CubicBezier&) = default;
};

}  // namespace dictello::Kit
