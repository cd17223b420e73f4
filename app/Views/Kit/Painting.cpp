#include "app/Views/Kit/Painting.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace dictello::Kit {

namespace {

// One continuous corner in units of the radius, from the end of the top edge round to the
// start of the right edge, for the corner at the origin's top right: three cubic pieces
// (end point, first control, second control), mirrored for the other corners.
constexpr double kSpan = 1.52866483;
struct Piece {
  double x, y, c1x, c1y, c2x, c2y;
};
constexpr Piece kCorner[] = {
    {0.63149399, 0.07491139, 1.08849296, 0.0, 0.86840694, 0.0},
    {0.07491139, 0.63149399, 0.37282383, 0.16906001, 0.16906001, 0.37282383},
    {0.0, kSpan, 0.0, 0.86840694, 0.0, 1.08849296},
};

QPainterPath continuousPath(const QRectF& rect, double radius) {
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / (2.0 * kSpan));
  QPainterPath path;
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  // Each corner as a map from corner units (distance in from the vertical edge, distance in
  // from the horizontal edge) to the rectangle, walked clockwise from the top edge.
  struct Corner {
    QPointF vertex;
    double sx, sy;  // direction from the vertex into the rectangle
    bool swap;      // walk the piece with its axes exchanged
  };
  const Corner corners[] = {
      {rect.topRight(), -1, 1, false},
      {rect.bottomRight(), -1, -1, true},
      {rect.bottomLeft(), 1, -1, false},
      {rect.topLeft(), 1, 1, true},
  };
  auto at = [&](const Corner& c, double along, double in) {
    // `along` runs along the edge the corner is entered from, `in` across it.
    const double dx = c.swap ? in : along, dy = c.swap ? along : in;
    return QPointF(c.vertex.x() + c.sx * dx * r, c.vertex.y() + c.sy * dy * r);
  };
  path.moveTo(at(corners[3], 0, kSpan));
  for (const Corner& c : corners) {
    path.lineTo(at(c, kSpan, 0));
    for (const Piece& p : kCorner)
      path.cubicTo(at(c, p.c1x, p.c1y), at(c, p.c2x, p.c2y), at(c, p.x, p.y));
  }
  path.closeSubpath();
  return path;
}

}  // namespace

QPainterPath roundedRectPath(const QRectF& rect, double radius, CornerStyle style) {
  QPainterPath path;
  if (!rect.isValid()) return path;
  if (style == CornerStyle::continuous) return continuousPath(rect, radius);
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
  path.addRoundedRect(rect, r, r);
  return path;
}

void fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                     CornerStyle style) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(roundedRectPath(rect, radius, style));
  painter.restore();
}

void strokeRoundedRectInside(QPainter& painter, const QRectF& rect, double radius,
                             const QColor& color, double lineWidth, CornerStyle style) {
  if (lineWidth <= 0) return;
  const double half = lineWidth / 2.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(color, lineWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(roundedRectPath(rect.adjusted(half, half, -half, -half), radius - half, style));
  painter.restore();
}

void fillCapsule(QPainter& painter, const QRectF& rect, const QColor& fill) {
  fillRoundedRect(painter, rect, std::min(rect.width(), rect.height()) / 2.0, fill);
}

QFont trackedFont(QFont font, double tracking) {
  font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  return font;
}

double trackedTextWidth(const QString& text, const QFont& font, double tracking) {
  if (text.isEmpty()) return 0.0;
  const QFontMetricsF metrics(trackedFont(font, tracking));
  return std::max(0.0, metrics.horizontalAdvance(text) - tracking);
}

void drawTrackedText(QPainter& painter, const QRectF& rect, Qt::Alignment alignment,
                     const QString& text, const QFont& font, double tracking, const QColor& color) {
  if (text.isEmpty()) return;
  const QFont tracked = trackedFont(font, tracking);
  const QFontMetricsF metrics(tracked);
  const double width = trackedTextWidth(text, font, tracking);
  double x = rect.left();
  if (alignment & Qt::AlignHCenter)
    x = rect.center().x() - width / 2.0;
  else if (alignment & Qt::AlignRight)
    x = rect.right() - width;
  double baseline = rect.top() + metrics.ascent();
  if (alignment & Qt::AlignVCenter)
    baseline = rect.center().y() + (metrics.ascent() - metrics.descent()) / 2.0;
  else if (alignment & Qt::AlignBottom)
    baseline = rect.bottom() - metrics.descent();
  painter.save();
  painter.setFont(tracked);
  painter.setPen(color);
  painter.drawText(QPointF(x, baseline), text);
  painter.restore();
}

}  // namespace dictello::Kit
