/*
 * Samples the wave at kSegments + 1 evenly spaced points across the frame's width and joins them
 * into one open polyline.
 */
#include "app/Views/Onboarding/WaveformPath.hpp"

#include <numbers>
#include <cmath>

namespace dictello {

QPainterPath WaveformPath::path(const QSizeF& frame) const {
  const double w = frame.width();
  const double h = frame.height();
  const double midY = h / 2;
  constexpr double pi = std::numbers::pi;
  QPainterPath path;
  for (int i = 0; i <= kSegments; ++i) {
    const double t = static_cast<double>(i) / kSegments;
    const double x = w * i / kSegments;
    const double envelope = std::sin(pi * t);
    const double a = 0.3 * std::sin(5 * pi * t);
    const double b = 0.2 * std::sin(3.2 * pi * t + 0.5);
    const double c = 0.08 * std::sin(7.8 * pi * t);
    // The three sines together never exceed 0.58, so after the 0.8 scale the wave stays within
    // 0.464 h of the middle, and the envelope's zeros pin both ends to midY.
    const double y = midY + (a + b + c) * envelope * h * 0.8;
    if (i == 0) {
      path.moveTo(x, y);
    } else {
      path.lineTo(x, y);
    }
  }
  return path;
}

}  // namespace dictello
