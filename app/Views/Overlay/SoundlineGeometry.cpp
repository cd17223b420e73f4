/*
 * Computes the overlay's two line figures from the drawing area's size and a time value alone.
 * lineTime supplies that time value from the clock. Each figure function first rejects sizes that
 * drawable refuses and any time that is not finite, giving an empty vector or no segment.
 */
#include "app/Views/Overlay/SoundlineGeometry.hpp"

#include "platform/desktop/Clock.hpp"

#include <cmath>
#include <numbers>

namespace dictello {

namespace {

// 2001-01-01T00:00:00Z in Unix time.
constexpr double kReferenceDate = 978307200.0;

// A width of at least 1 keeps n at 1 or more below, so u = x/n never divides by zero. A height of
// 0 passes and gives a flat line on y = 0.
bool drawable(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= 1.0 && height >= 0.0;
}

}  // namespace

double lineTime(const platform::Clock& clock) {
  return clock.wallTime() - kReferenceDate;
}

std::vector<QPointF> soundlinePoints(double width, double height, double t) {
  std::vector<QPointF> points;
  if (!drawable(width, height) || !std::isfinite(t)) return points;
  constexpr double pi = std::numbers::pi;
  const double midY = height / 2.0;
  // Truncation sets the point count: width 3.7 gives n = 3 and four points, at x = 0, 1, 2 and 3.
  const int n = int(std::trunc(width));
  points.reserve(std::size_t(n) + 1);
  for (int x = 0; x <= n; ++x) {
    const double u = double(x) / n;
    const double a = 0.35 * std::sin(2.5 * pi * u + 3.0 * t);
    const double b = 0.15 * std::sin(4.0 * pi * u + 2.0 * t);
    const double e = std::sin(pi * u);
    points.emplace_back(double(x), midY + (a + b) * e * height * 0.8);
  }
  return points;
}

std::optional<ProcessingSegment> processingSegment(double width, double height, double t) {
  if (!drawable(width, height) || !std::isfinite(t)) return std::nullopt;
  const double midX = width / 2.0, midY = height / 2.0;
  // With p = 1 the segment spans the whole width at opacity 0.7. With p = 0 it spans 15 % of it at
  // 0.3.
  const double p = (std::sin(3.0 * t) + 1.0) / 2.0;
  const double half = (width * 0.5) * (0.15 + 0.85 * p);
  return ProcessingSegment{QPointF(midX - half, midY), QPointF(midX + half, midY), 0.3 + 0.4 * p};
}

}  // namespace dictello
