#include "app/Views/Kit/Painting.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace dictello::Kit {

QPainterPath roundedRectPath(const QRectF& rect, double radius) {
  QPainterPath path;
  if (!rect.isValid()) return path;
  const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2.0);
  path.addRoundedRect(rect, r, r);
  return path;
}

void fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QColor& fill) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(roundedRectPath(rect, radius));
  painter.restore();
}

void strokeRoundedRectInside(QPainter& painter, const QRectF& rect, double radius,
                             const QColor& color, double lineWidth) {
  if (lineWidth <= 0) return;
  const double half = lineWidth / 2.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(color, lineWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(roundedRectPath(rect.adjusted(half, half, -half, -half), radius - half));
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
  if (alignment & Qt::AlignHCenter) x = rect.center().x() - width / 2.0;
  else if (alignment & Qt::AlignRight) x = rect.right() - width;
  double baseline = rect.top() + metrics.ascent();
  if (alignment & Qt::AlignVCenter) baseline = rect.center().y() + (metrics.ascent() - metrics.descent()) / 2.0;
  else if (alignment & Qt::AlignBottom) baseline = rect.bottom() - metrics.descent();
  painter.save();
  painter.setFont(tracked);
  painter.setPen(color);
  painter.drawText(QPointF(x, baseline), text);
  painter.restore();
}

}  // namespace dictello::Kit
