#include "app/Views/Kit/Easing.hpp"

#include <cmath>

namespace dictello::Kit {

namespace {

// One coordinate of the curve at parameter s, with end points 0 and 1.
double bezier(double s, double p1, double p2) {
  const double r = 1.0 - s;
  return 3.0 * r * r * s * p1 + 3.0 * r * s * s * p2 + s * s * s;
}

double bezierSlope(double s, double p1, double p2) {
  const double r = 1.0 - s;
  return 3.0 * r * r * p1 + 6.0 * r * s * (p2 - p1) + 3.0 * s * s * (1.0 - p2);
}

}  // namespace

double CubicBezier::valueAt(double progress) const {
  if (!(progress > 0.0)) return 0.0;
  if (progress >= 1.0) return 1.0;
  // Solve x(s) = progress for s: Newton steps from a linear guess, bisection when the
  // slope is too flat to trust.
  double s = progress;
  for (int i = 0; i < 8; ++i) {
    const double error = bezier(s, x1, x2) - progress;
    if (std::fabs(error) < 1e-12) return bezier(s, y1, y2);
    const double slope = bezierSlope(s, x1, x2);
    if (std::fabs(slope) < 1e-9) break;
    s -= error / slope;
    if (s < 0.0 || s > 1.0) break;
  }
  double lo = 0.0, hi = 1.0;
  s = progress;
  for (int i = 0; i < 60; ++i) {
    const double x = bezier(s, x1, x2);
    if (std::fabs(x - progress) < 1e-12) break;
    if (x < progress)
      lo = s;
    else
      hi = s;
    s = 0.5 * (lo + hi);
  }
  return bezier(s, y1, y2);
}

}  // namespace dictello::Kit
