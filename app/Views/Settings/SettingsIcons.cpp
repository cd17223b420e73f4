/*
 * Builds each tab glyph as a new QPainterPath from the rectangle it will occupy, keeping no state
 * between calls. The cog and the globe centre on rect.center() and scale from the shorter side;
 * the others use only the width and height, measured from the origin.
 */
#include "app/Views/Settings/SettingsIcons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace dictello {

// Twelve vertices alternate between the outer radius (1.4 r) and r, starting at the top (theta
// -pi/2), which gives six teeth. For example, a 20x20 rect gives r = 5.5, outer = 7.7 and a hub
// radius of 1.925. The hub is a separate circular subpath.
QPainterPath DoodleGearIcon::path(const QRectF& rect) const {
  const double m = std::min(rect.width(), rect.height());
  const double r = m / 2 * 0.55;
  const double outer = r * 1.4;
  const QPointF centre = rect.center();
  QPainterPath path;
  for (int i = 0; i < 12; ++i) {
    double theta = (i / 12.0) * std::numbers::pi * 2 - std::numbers::pi / 2;
    double rho = i % 2 == 0 ? outer : r;
    QPointF vertex(centre.x() + std::cos(theta) * rho, centre.y() + std::sin(theta) * rho);
    if (i == 0) {
      path.moveTo(vertex);
    } else {
      path.lineTo(vertex);
    }
  }
  path.closeSubpath();
  const double c = r * 0.35;
  path.addEllipse(QRectF(centre.x() - c, centre.y() - c, 2 * c, 2 * c));
  return path;
}

// For example, in a 20-high rect the middle bar (0.9) runs from y 1 to y 19.
QPainterPath DoodleWaveIcon::path(const QRectF& rect) const {
  constexpr std::array<std::pair<double, double>, 5> kBars{
      {{0.2, 0.3}, {0.35, 0.6}, {0.5, 0.9}, {0.65, 0.5}, {0.8, 0.25}}};
  const double w = rect.width();
  const double h = rect.height();
  QPainterPath path;
  for (const auto& [xFraction, heightFraction] : kBars) {
    double x = w * xFraction;
    double bar = h * heightFraction;
    path.moveTo(x, h / 2 - bar / 2);
    path.lineTo(x, h / 2 + bar / 2);
  }
  return path;
}

// The two verticals sit at cx ± 0.15 w. The left one rises only to mid-height, where a diagonal
// joins the top of the full-height right one.
QPainterPath DoodleKeyIcon::path(const QRectF& rect) const {
  const double w = rect.width();
  const double h = rect.height();
  QPainterPath path;
  // A fixed 3-point corner whatever the size.
  path.addRoundedRect(QRectF(w * 0.15, h * 0.15, w - 2 * (w * 0.15), h * 0.7), 3, 3);
  const double cx = w / 2;
  const double d = w * 0.15;
  path.moveTo(cx - d, h * 0.68);
  path.lineTo(cx - d, (h * 0.32 + h * 0.68) / 2);
  path.lineTo(cx + d, h * 0.32);
  path.moveTo(cx + d, h * 0.68);
  path.lineTo(cx + d, h * 0.32);
  return path;
}

// The sin(t pi) envelope is 0 at both ends, so the line starts and ends at mid-height. segments
// must be positive, because t divides by it.
QPainterPath signaturePath(const QRectF& rect, int segments) {
  const double w = rect.width();
  const double h = rect.height();
  const double pi = std::numbers::pi;
  QPainterPath path;
  for (int i = 0; i <= segments; ++i) {
    double t = static_cast<double>(i) / segments;
    double x = w * t;
    double y = h / 2 + (std::sin(t * pi * 5) * 0.35 + std::sin(t * pi * 3.2 + 0.5) * 0.2) *
                           std::sin(t * pi) * h * 0.8;
    if (i == 0) {
      path.moveTo(x, y);
    } else {
      path.lineTo(x, y);
    }
  }
  return path;
}

QPainterPath DoodleInfoIcon::path(const QRectF& rect) const {
  return signaturePath(rect, 40);
}

// An outer circle, a meridian ellipse 0.7 rho wide, and an equator through the centre.
QPainterPath DoodleGlobeIcon::path(const QRectF& rect) const {
  const double rho = std::min(rect.width(), rect.height()) / 2 * 0.8;
  const QPointF centre = rect.center();
  QPainterPath path;
  path.addEllipse(QRectF(centre.x() - rho, centre.y() - rho, 2 * rho, 2 * rho));
  path.addEllipse(QRectF(centre.x() - rho * 0.35, centre.y() - rho, rho * 0.7, 2 * rho));
  path.moveTo(centre.x() - rho, centre.y());
  path.lineTo(centre.x() + rho, centre.y());
  return path;
}

}  // namespace dictello
