/*
 * Paints each symbol from vector paths in a 24-unit design square. drawGlyph maps that square onto
 * the largest centred square of the box, sets the brush to the requested colour, and lets each
 * case fill or stroke its paths. strokePath takes its pen colour from the current brush and then
 * clears the brush, so a case that fills after stroking must set the brush again. The painter's
 * state is saved and restored around the drawing.
 */
#include "app/Views/Kit/Glyphs.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dictello::Kit {

namespace {

constexpr double kPi = std::numbers::pi;

// Glyphs are designed in a 24 × 24 square and scaled into the box.
constexpr double kDesign = 24.0;
// This stroke width is in design units and scales with the box: in a 48-pixel square it becomes 4
// pixels.
constexpr double kLine = 2.0;

QPainterPath gearPath() {
  QPainterPath outline;
  const int teeth = 8;
  const double outer = 10.0, inner = 7.8;
  // The outline has 32 points, four per tooth. Points with phase 1 and 2 sit on the outer radius,
  // and points with phase 0 and 3 sit on the inner one.
  for (int i = 0; i < teeth * 4; ++i) {
    // Each tooth: rise, top, fall, root; a quarter of a tooth's angle each.
    const double angle = 2 * kPi * (i / double(teeth * 4)) - kPi / 2;
    const int phase = i % 4;
    const double r = (phase == 1 || phase == 2) ? outer : inner;
    const QPointF p(12 + r * std::cos(angle), 12 + r * std::sin(angle));
    if (i == 0)
      outline.moveTo(p);
    else
      outline.lineTo(p);
  }
  outline.closeSubpath();
  // The axle hole becomes transparent because the gear is filled with the odd-even rule.
  outline.addEllipse(QPointF(12, 12), 3.2, 3.2);
  return outline;
}

void strokePath(QPainter& p, const QPainterPath& path, Qt::PenCapStyle cap = Qt::RoundCap) {
  QPen pen(p.brush().color(), kLine, Qt::SolidLine, cap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

}  // namespace

void drawGlyph(QPainter& painter, Glyph glyph, const QRectF& box, const QColor& color) {
  const double side = std::min(box.width(), box.height());
  // A box with zero, negative or NaN width or height draws nothing.
  if (!(side > 0)) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  // For a box of (0, 0, 40, 24), side is 24, the origin moves to (8, 0) and the scale is 1.
  painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  painter.scale(side / kDesign, side / kDesign);
  painter.setBrush(color);
  QPainterPath path;
  switch (glyph) {
    case Glyph::gear: {
      QPainterPath gear = gearPath();
      gear.setFillRule(Qt::OddEvenFill);
      painter.setPen(Qt::NoPen);
      painter.drawPath(gear);
      break;
    }
    case Glyph::keyboard: {
      path.addRoundedRect(QRectF(2, 6, 20, 12), 2.5, 2.5);
      strokePath(painter, path);
      painter.setPen(Qt::NoPen);
      // strokePath left the brush empty, so it is set again before the keys are filled.
      painter.setBrush(color);
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 5; ++col)
          painter.drawRect(QRectF(4.6 + col * 3.3, 8.6 + row * 2.8, 1.6, 1.4));
      // This wider bar sits below the two rows of keys.
      painter.drawRect(QRectF(7.5, 14.2, 9, 1.4));
      break;
    }
    case Glyph::arrowsCirclePath: {
      // Two arcs chasing each other round a circle, each ending in an arrowhead.
      const QRectF circle(4, 4, 16, 16);
      for (int half = 0; half < 2; ++half) {
        QPainterPath arc;
        const double start = 20 + half * 180;  // degrees, counter-clockwise from 3 o'clock
        arc.arcMoveTo(circle, start);
        // Qt's arc angles are in degrees, counter-clockwise from 3 o'clock. Each arc covers 130
        // degrees, leaving a 50-degree gap before the other arc.
        arc.arcTo(circle, start, 130);
        strokePath(painter, arc);
        const double end = (start + 130) * kPi / 180;
        // The sine is subtracted because screen y grows downwards.
        const QPointF tip(12 + 8 * std::cos(end), 12 - 8 * std::sin(end));
        // The tangent of a counter-clockwise arc on a y-down screen.
        const QPointF tangent(-std::sin(end), -std::cos(end));
        const QPointF normal(-tangent.y(), tangent.x());
        QPainterPath head;
        // The head is a triangle: its point lies 3.2 units ahead along the tangent, and its base
        // lies 3 units to either side across it.
        head.moveTo(tip + tangent * 3.2);
        head.lineTo(tip + normal * 3.0);
        head.lineTo(tip - normal * 3.0);
        head.closeSubpath();
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(head);
      }
      break;
    }
    case Glyph::power: {
      // A ring open at the top, where the stem stands.
      QPainterPath ring;
      ring.arcMoveTo(QRectF(4, 4.5, 16, 16), 120);
      // Sweeping 300 degrees from 120 leaves the 60-degree gap between 60 and 120 degrees at the
      // top.
      ring.arcTo(QRectF(4, 4.5, 16, 16), 120, 300);
      ring.moveTo(12, 2.5);
      ring.lineTo(12, 11);
      strokePath(painter, ring);
      break;
    }
    case Glyph::lockFill: {
      QPainterPath shackle;
      shackle.moveTo(7.5, 11);
      shackle.lineTo(7.5, 7.5);
      // A negative sweep runs clockwise over the top, from the left leg at (7.5, 7.5) to the right
      // one at (16.5, 7.5).
      shackle.arcTo(QRectF(7.5, 3, 9, 9), 180, -180);
      shackle.lineTo(16.5, 11);
      // Flat caps end the legs flush, and the body drawn next, starting at 10.5, overlaps their
      // ends.
      strokePath(painter, shackle, Qt::FlatCap);
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(5, 10.5, 14, 11), 2, 2);
      break;
    }
    case Glyph::trash: {
      // The paths are the lid line, then the handle, then the can's sides and bottom, then two
      // ribs.
      path.moveTo(3.5, 6);
      path.lineTo(20.5, 6);
      path.moveTo(9, 6);
      path.lineTo(9.5, 3.5);
      path.lineTo(14.5, 3.5);
      path.lineTo(15, 6);
      path.moveTo(5.5, 6);
      path.lineTo(6.8, 20.5);
      path.lineTo(17.2, 20.5);
      path.lineTo(18.5, 6);
      path.moveTo(10, 9.5);
      path.lineTo(10.3, 17.5);
      path.moveTo(14, 9.5);
      path.lineTo(13.7, 17.5);
      strokePath(painter, path);
      break;
    }
  }
  painter.restore();
}

}  // namespace dictello::Kit
