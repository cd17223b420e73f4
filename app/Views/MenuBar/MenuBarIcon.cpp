/*
 * Computes each icon style's figure as sampled points in y-up point coordinates, turns the points
 * into a y-down QPainterPath and strokes that path. The stroke goes either into a plain black
 * image or into tinted tray squares. figure() picks the sampler, and imageSize() gives both the
 * extent it samples over and the height path() flips by, so the two agree for each style. Nothing
 * is kept between calls: every image and icon recomputes the points and repaints them.
 */
#include "app/Views/MenuBar/MenuBarIcon.hpp"

#include <QPainter>
#include <QPen>

#include <cmath>
#include <numbers>

namespace dictello::MenuBarIcon {

namespace {

constexpr double pi = std::numbers::pi;

// Samples height at segments + 1 evenly spaced t from 0 to 1, both ends included, with x running
// from 0 to w; for 30 segments over 16 points the step is about 0.53 points. segments must be
// positive.
template <typename Height>
std::vector<Point> sampled(double w, int segments, Height height) {
  std::vector<Point> points;
  points.reserve(segments + 1);
  for (int i = 0; i <= segments; ++i) {
    double t = static_cast<double>(i) / segments;
    points.push_back({w * t, height(t)});
  }
  return points;
}

void strokeFigure(QPainter& painter, const QPainterPath& figure, const QColor& colour) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QPen(colour, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(figure);
}

// The bitmap is size × pixelsPerPoint pixels with the device pixel ratio set to match, so the
// painter still works in points: 16 × 11 becomes 32 × 22 pixels.
QImage renderIcon(Size size, const QPainterPath& figure) {
  QImage bitmap(static_cast<int>(size.width * pixelsPerPoint),
                static_cast<int>(size.height * pixelsPerPoint),
                QImage::Format_ARGB32_Premultiplied);
  bitmap.setDevicePixelRatio(pixelsPerPoint);
  bitmap.fill(Qt::transparent);
  QPainter painter(&bitmap);
  strokeFigure(painter, figure, Qt::black);
  return bitmap;
}

}  // namespace

Size imageSize(MenuBarIconStyle style) {
  switch (style) {
    case MenuBarIconStyle::minimalPeaks:
      return {16, 11};
    case MenuBarIconStyle::singleWave:
      return {16, 9};
    case MenuBarIconStyle::signatureLine:
      // signatureLine falls out of the switch, so its 18 × 11 is also what any other value gets.
      break;
  }
  return {18, 11};
}

std::vector<Point> signaturePath(double w, double h) {
  double midY = h / 2;
  return sampled(w, 60, [&](double t) {
    // The envelope sin(πt) is 0 at both ends, so the line starts and ends on the midline; |a + b|
    // ≤ 0.55, times 0.8 h, keeps the swing within 0.44 h of the middle.
    double e = std::sin(pi * t);
    double a = 0.35 * std::sin(5 * pi * t);
    double b = 0.2 * std::sin(3.2 * pi * t + 0.5);
    return midY + (a + b) * e * h * 0.8;
  });
}

std::vector<Point> peaksPath(double w, double h) {
  double midY = h / 2;
  return sampled(w, 40, [&](double t) {
    double e = std::sin(pi * t);
    // Swing is at most 0.45 h; at t = 0.5 both sines have magnitude 1, so for h = 11 the point
    // sits at 5.5 − 4.95 = 0.55, near the bottom edge.
    double p = 0.45 * std::sin(3 * pi * t);
    return midY + p * e * h;
  });
}

std::vector<Point> wavePath(double w, double h) {
  double midY = h / 2;
  // One full period with amplitude 0.4 h: for h = 9 it spans 0.9 to 8.1 around 4.5.
  return sampled(w, 30, [&](double t) { return midY + std::sin(2 * pi * t) * h * 0.4; });
}

std::vector<Point> figure(MenuBarIconStyle style) {
  Size size = imageSize(style);
  switch (style) {
    case MenuBarIconStyle::minimalPeaks:
      return peaksPath(size.width, size.height);
    case MenuBarIconStyle::singleWave:
      return wavePath(size.width, size.height);
    case MenuBarIconStyle::signatureLine:
      break;
  }
  return signaturePath(size.width, size.height);
}

QPainterPath path(MenuBarIconStyle style) {
  double height = imageSize(style).height;
  QPainterPath drawn;
  bool first = true;
  for (const Point& point : figure(style)) {
    // Flips y-up to y-down with the same height the sampler used, so the figure fills the same
    // box.
    QPointF flipped(point.x, height - point.y);
    // The first point opens the subpath with moveTo and every later one extends it; an empty
    // figure gives an empty path.
    if (first)
      drawn.moveTo(flipped);
    else
      drawn.lineTo(flipped);
    first = false;
  }
  return drawn;
}

QImage image(MenuBarIconStyle style) {
  return renderIcon(imageSize(style), path(style));
}

QImage trayImage(MenuBarIconStyle style, const QColor& colour, int side) {
  // The tray's slot is 22 points square; the figure keeps its size in points within it.
  constexpr double slot = 22;
  Size size = imageSize(style);
  QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  // Scaling by side / 22 makes one point side / 22 pixels: 2 for the 44-pixel square.
  painter.scale(side / slot, side / slot);
  // Centres the figure in the slot: a 16 × 11 figure is offset by (3, 5.5) points.
  painter.translate((slot - size.width) / 2, (slot - size.height) / 2);
  // The figure's own image edges cut its round caps; so does its place in the slot.
  painter.setClipRect(QRectF(0, 0, size.width, size.height));
  strokeFigure(painter, path(style), colour);
  return square;
}

QIcon trayIcon(MenuBarIconStyle style, const QColor& colour) {
  QIcon icon;
  // Both sizes go into one QIcon, so the tray can take the pixmap that fits its own scale.
  for (int side : {22, 44}) icon.addPixmap(QPixmap::fromImage(trayImage(style, colour, side)));
  return icon;
}

}  // namespace dictello::MenuBarIcon
